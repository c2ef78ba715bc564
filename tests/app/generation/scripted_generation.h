#pragma once
// A scripted stand-in for the generation service's `generate`: each call follows
// the next script in order. A script makes its first reports at once, waits at
// its gate until the test opens it, makes its late reports, then stops with a
// cancellation when its stop token was stopped, else ends as its outcome says.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/dependencies/z_image_service_client.h"
#include "core/models/generation_progress_info.h"
#include "kit/base/cancellation.h"

namespace quorvane::testing {

/// Opened once by the test; waiting gives up after a few seconds, so a failing
/// test cannot leave a worker waiting forever.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    /// False when the gate stayed shut.
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct GenerationScript {
    std::vector<GenerationProgressInfo> reports;
    /// Shut: the call waits here after `reports` until the test opens it.
    bool waitsAtGate = false;
    std::vector<GenerationProgressInfo> lateReports;
    /// The image to return, or a throw.
    std::function<GeneratedImage(const GenerationParameters&)> outcome;

    Gate gate;
    /// Opened when the call has returned or thrown.
    Gate ended;
    // What the call was given (written before its first report).
    std::optional<GenerationParameters> parameters;
    bool offlineMode = false;
    std::atomic<bool> sawStop = false;
};

class ScriptedGeneration {
public:
    /// Adds the script of the next call.
    std::shared_ptr<GenerationScript> expectCall() {
        auto script = std::make_shared<GenerationScript>();
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
        return script;
    }

    decltype(ZImageServiceClient::generate) client() {
        return [this](const GenerationParameters& parameters, bool offlineMode,
                      const ZImageService::ProgressHandler& progress, std::stop_token stopToken) {
            std::shared_ptr<GenerationScript> script = next();
            struct Ended {
                GenerationScript& script;
                ~Ended() { script.ended.open(); }
            } ended{*script};
            script->parameters = parameters;
            script->offlineMode = offlineMode;
            for (const auto& report : script->reports) progress(report);
            if (script->waitsAtGate) {
                EXPECT_TRUE(script->gate.wait()) << "a scripted generation waited at a gate never opened";
            }
            for (const auto& report : script->lateReports) progress(report);
            if (stopToken.stop_requested()) {
                script->sawStop = true;
                throw kit::CancellationError();
            }
            return script->outcome(parameters);
        };
    }

private:
    std::shared_ptr<GenerationScript> next() {
        std::lock_guard lock(mutex_);
        if (scripts_.empty()) {
            ADD_FAILURE() << "generate called more often than scripted";
            throw std::runtime_error("unscripted generation");
        }
        auto script = scripts_.front();
        scripts_.pop_front();
        return script;
    }

    std::mutex mutex_;
    std::deque<std::shared_ptr<GenerationScript>> scripts_;
};

/// A report of the denoising loop.
inline GenerationProgressInfo denoisingReport(std::int64_t step, std::int64_t total,
                                              std::optional<std::string> enhancedPrompt = std::nullopt) {
    return {.stage = "Denoising",
            .stepIndex = step,
            .totalSteps = total,
            .fractionCompleted = double(step) / double(total),
            .enhancedPrompt = std::move(enhancedPrompt)};
}

}  // namespace quorvane::testing
