/*
 * Performs blocking HTTP GET requests through libcurl and turns failed transfers into exceptions.
 * Each get() points libcurl's callbacks at a Transfer on its own stack; they pass the body to the
 * caller's sink, gather headers and report progress, and may end the transfer early. Once libcurl
 * returns, get() tells a requested stop from a missing network and from other failures. Callers
 * obtain a transport from defaultTransport(), which prefers an override kept under a mutex.
 */
#include <cerrno>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "kit/base/cancellation.h"
#include "kit/hub/hub_error.h"
#include "kit/hub/transport.h"

namespace kit::hub {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

// Borrowed pointers to get()'s arguments and local response, valid only while curl_easy_perform
// runs.
struct Transfer {
    const Transport::DataSink* sink;
    const Transport::ByteProgress* progress;
    HttpResponse* response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    // Returning fewer bytes than were offered makes libcurl end the transfer with a write error,
    // which get() throws as a HubError. Without a sink the body is dropped but counted as taken.
    if (t->sink && *t->sink && !(*t->sink)(data, bytes)) return 0;
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) t->response->headers.clear();  // a new response after a redirect
    // Split at the first colon, so a value such as a URL keeps its own. "ETag: abc" is stored as
    // "etag" with "abc"; names are lowercased because HTTP ignores their case. A repeated name
    // keeps the last value, and a line without a colon stores nothing.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        t->response->headers[name] = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
    return size * count;
}

// Also called about once a second while no data arrives: a stop requested on the
// running job's token ends the transfer there instead of after the whole file.
int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    // A nonzero result makes libcurl return CURLE_ABORTED_BY_CALLBACK, which get() looks for.
    if (kit::currentStopToken().stop_requested()) return 1;
    auto* t = static_cast<Transfer*>(user);
    // `total` is 0 as long as the size is unknown, so receivers must check it before dividing.
    if (t->progress && *t->progress) (*t->progress)(int64_t(received), int64_t(total));
    return 0;
}

/// What went wrong, in words a user can act on, with libcurl's own text after it.
std::string failureText(CURLcode code) {
    const std::string detail = curl_easy_strerror(code);
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return "the connection was lost before the transfer was complete; try again (" + detail + ")";
        case CURLE_OPERATION_TIMEDOUT:
            return "the server stopped answering; try again later (" + detail + ")";
        case CURLE_COULDNT_CONNECT:
            return "the server could not be reached (" + detail + ")";
        default: return detail;
    }
}

class CurlTransport : public Transport {
public:
    HttpResponse get(const HttpRequest& request, const DataSink& sink, const ByteProgress& progress) override {
        // A function-local static: libcurl is set up once, on the first call, even when several
        // threads arrive together.
        static CurlGlobal global;
        HttpResponse response;
        Transfer transfer{&sink, &progress, &response};
        CURL* curl = curl_easy_init();
        if (!curl) throw HubError(HubError::Kind::other, "cannot start a transfer");
        curl_slist* headers = nullptr;
        // libcurl keeps a pointer to this list and doesn't copy it, so it is freed only after the
        // transfer.
        for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed, up to 10, so their targets are held to the same schemes as the
        // first URL.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // Less than 1 byte a second for 120 seconds counts as a timeout. There is no limit on the
        // whole transfer, so a large file may take hours as long as data keeps coming.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quorvane/0.1");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        // libcurl leaves progress calls off by default. They are needed even when the caller wants
        // no progress, since onProgress also checks for a stop.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        CURLcode code = curl_easy_perform(curl);
        long status = 0;
        long osErrno = 0;
        // Both values live in the handle, so they are read before the cleanup below.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // Checked before the general failure, so that a stop surfaces as a cancellation and not as
        // a HubError.
        if (code == CURLE_ABORTED_BY_CALLBACK && kit::currentStopToken().stop_requested())
            throw kit::CancellationError();
        if (code != CURLE_OK) {
            std::string message = failureText(code);
            // A failed name lookup counts as no network, but a failed connection only when the
            // system found no route or the interface down. A refused connection means a machine
            // answered, so it stays `other`.
            bool noNetwork = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                             (code == CURLE_COULDNT_CONNECT &&
                              (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH || osErrno == ENETDOWN));
            throw HubError(noNetwork ? HubError::Kind::notConnected : HubError::Kind::other, message);
        }
        // An HTTP error such as 404 is still a completed transfer: its body went to the sink, and
        // the caller must check the status.
        response.status = int(status);
        return response;
    }
};

}  // namespace

std::shared_ptr<Transport> makeCurlTransport() { return std::make_shared<CurlTransport>(); }

namespace {
std::mutex overrideMutex;
std::shared_ptr<Transport> transportOverride;
}  // namespace

std::shared_ptr<Transport> defaultTransport() {
    std::lock_guard lock(overrideMutex);
    // Without an override each call makes a new transport; an override is one object shared by its
    // callers.
    return transportOverride ? transportOverride : makeCurlTransport();
}

void setDefaultTransportForTesting(std::shared_ptr<Transport> transport) {
    std::lock_guard lock(overrideMutex);
    // A null pointer brings the libcurl transport back. Transports already handed out are not
    // affected.
    transportOverride = std::move(transport);
}

}  // namespace kit::hub
