// Speech recognition of 16 kHz mono 16-bit PCM, whole clips and streams with partial results.
// Thread contract: a Recognizer is shared and callable from any thread at once; a
// RecognizerStream belongs to one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::engine {

class RecognizerStream {
public:
    virtual ~RecognizerStream() = default;
    // Feeds more audio; returns the whole hypothesis so far (it may revise earlier words).
    virtual Result<std::string> feed(std::span<const std::int16_t> samples) = 0;
    // Ends the utterance and returns the final transcript.
    virtual Result<std::string> finish() = 0;
};

// How a recogniser's decoder pool is used at one moment.
struct DecoderUse {
    int busy = 0;     // lent to a request or a session
    int created = 0;  // made so far, on first need or by prepare()
    int max = 0;      // the pool's bound; 0 when the recogniser has no pool of its own
};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual Result<std::string> transcribe(std::span<const std::int16_t> samples) = 0;
    // Waits for a decoder when all are lent.
    virtual Result<std::unique_ptr<RecognizerStream>> start_stream() = 0;
    // Never waits: a null stream when no decoder is free now, for callers that must not hold a
    // thread (a live session keeps its audio meanwhile and asks again).
    virtual Result<std::unique_ptr<RecognizerStream>> start_stream_now() { return start_stream(); }
    virtual DecoderUse decoder_use() const { return {}; }
    // Makes the pool's decoders now, in the background, so that no request pays the model load.
    virtual void prepare() {}
};

// Where to cut a clip of 16 kHz `samples` into at most `max_pieces` parts that are recognised
// apart: the offsets from 0 to the end. Each cut is in the middle of a pause between words near
// an even split; a clip too short to cut, or without such a pause, gets fewer pieces.
std::vector<std::size_t> cuts_at_pauses(std::span<const std::int16_t> samples,
                                        std::size_t max_pieces);

// How hard each decoder searches: fast bounds the active models per frame and skips
// pocketsphinx's second pass; thorough is pocketsphinx's defaults.
enum class DecoderSearch { fast, thorough };

// The offline recogniser on pocketsphinx with the en-us model in `model_dir`. At most
// `max_decoders` decoders exist at once (each holds its own models, ~90 MiB), lent to this
// recogniser's whole clips and streams alike; callers beyond that wait for one to come free, or
// with start_stream_now() get none. Decoders are created on first use, or ahead by prepare().
// transcribe() cuts a clip at its pauses into at most `max_pieces` pieces and hears them on as many
// decoders as are free; 1 hears every clip whole on one decoder.
std::shared_ptr<Recognizer> make_pocketsphinx_recognizer(
    std::string model_dir, int max_decoders, int max_pieces = 1,
    DecoderSearch search = DecoderSearch::fast);

}  // namespace quorvel::engine
