// The default microphone: its default format and a capture stream that delivers sample blocks.
// Thread contract: AudioHost members may be called from any thread; InputHandler callbacks run
// on the audio library's own thread, one at a time, until the stream is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::platform {

enum class SampleFormat { F32, S16, Other };

// The default configuration of the default input device.
struct InputConfig {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    SampleFormat format = SampleFormat::Other;  // what the stream delivers
    std::string format_name;  // the device's own format, in the library's name, for messages
    std::string device_name;  // which device this is, so the stream opens that same one
};

// Receives what a running stream captures; blocks are interleaved by channel.
class InputHandler {
public:
    virtual ~InputHandler() = default;
    virtual void on_samples(std::span<const float> block) = 0;
    virtual void on_samples(std::span<const int16_t> block) = 0;
    // Stream failures and device disconnects; the stream is not stopped by them.
    virtual void on_error(std::string_view text) = 0;
};

// A built capture stream. Destroying it stops capture: no callback runs after the destructor.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Whether a sound server answers and names a default input device; on this desktop that is
    // what microphone authorisation amounts to.
    virtual bool default_source_available() = 0;
    // Fails when there is no default input device or its configuration cannot be read.
    virtual Result<InputConfig> default_input_config() = 0;
    // A stream on the default input device in `config`, not yet playing.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(
        const InputConfig& config, std::shared_ptr<InputHandler> handler) = 0;
};

}  // namespace quorvel::platform
