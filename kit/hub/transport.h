#pragma once
// The HTTP layer under the hub client; replaceable in tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kit::hub {

struct HttpRequest {
    std::string url;
    /// Extra header lines ("Name: value"). May hold a secret: never log them.
    std::vector<std::string> headers;
};

struct HttpResponse {
    int status = 0;
    /// Header names in lower case.
    std::map<std::string, std::string> headers;
};

class Transport {
public:
    /// Receives body bytes; returns false to abort the transfer.
    using DataSink = std::function<bool(const char* data, size_t size)>;
    /// Bytes received so far and the expected total (0 when unknown).
    using ByteProgress = std::function<void(int64_t received, int64_t total)>;

    virtual ~Transport() = default;
    /// Performs a GET, following redirects. Throws HubError (notConnected or
    /// other) when no HTTP answer arrives; any status is returned as is.
    virtual HttpResponse get(const HttpRequest& request, const DataSink& sink, const ByteProgress& progress) = 0;
};

/// libcurl, with TLS certificates verified.
std::shared_ptr<Transport> makeCurlTransport();

/// The transport of clients made without one: libcurl, unless a test has put
/// another in place (nullptr restores libcurl).
std::shared_ptr<Transport> defaultTransport();
void setDefaultTransportForTesting(std::shared_ptr<Transport> transport);

}  // namespace kit::hub
