// Recordings uploaded as files: WAV, FLAC, and Ogg with Vorbis or Opus inside.
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "wav.h"

namespace quorvel::engine {

// Decodes a recording to mono samples at its own rate. WAV goes through decode_wav, as for
// `transcribe`; FLAC and Ogg through libsndfile. A recording longer than `max_seconds` is refused
// with an error saying so, before more than that is decoded.
Result<Pcm> decode_audio_file(std::span<const std::uint8_t> bytes, double max_seconds);

}  // namespace quorvel::engine
