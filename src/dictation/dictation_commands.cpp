// Page commands of the dictation subsystem: direct recorder control, the finishing pipeline
// and engine calls made on a page's behalf.
#include "audio/recorder.h"
#include "dictation/engine_requests.h"
#include "dictation/kept_recordings.h"
#include "dictation/pipeline.h"
#include "dictation/sound.h"
#include "shell/commands.h"
#include "shell/module_commands.h"

namespace quorvel {

namespace {

// Succeeds once the Start message has been handed to the recorder's channel; it does not wait for
// the recorder to confirm that it is recording.
CommandResult native_start_recording(const AppHandle& app, const std::optional<std::string>& cue) {
    bool sent = false;
    {
        // The inner scope holds the sender's mutex for the send alone, so loading the config and
        // playing the sound happen outside it.
        auto& recorder = app.state<RecorderTx>();
        std::lock_guard lock(recorder.mutex);
        sent = recorder.tx.send(rec::Start{});
    }
    if (!sent) return fail(SEND_CLOSED_TEXT);
    // Placed after the check so that a start that was not sent makes no sound. Only "tap" selects
    // the tap sound; a missing cue or any other text plays "hold".
    if (load_config(app).sounds) play_sound(app, cue && *cue == "tap" ? "tap" : "hold");
    return ok(nlohmann::json(nullptr));
}

CommandResult native_stop_recording(const AppHandle& app) {
    auto stopped = stop_recorder(app);
    if (!stopped.recording) return fail(stopped.recording.error());
    const RecOut& out = *stopped.recording;
    return ok(nlohmann::json{{"b64", out.b64},
                             {"mime", out.mime},
                             {"duration_s", out.duration_s},
                             {"wall_s", out.wall_s}});
}

}  // namespace

// The names listed for a command line up in order with the template types and with the handler's
// parameters after `app`, so the three must change together.
void register_dictation_commands(CommandTable& table) {
    table.add<std::optional<std::string>>("native_start_recording", Execution::Asynchronous,
                                          {"cue"}, native_start_recording);
    table.add<>("native_stop_recording", Execution::Asynchronous, {}, native_stop_recording);
    table.add<>("finish_utterance", Execution::Asynchronous, {},
                [](const AppHandle& app) -> CommandResult {
                    // The page learns only whether finishing succeeded: the value finish_core
                    // returns is dropped and null is sent.
                    auto finished = finish_core(app);
                    if (!finished) return fail(finished.error());
                    return ok(nlohmann::json(nullptr));
                });
    table.add<bool>(
        "set_history", Execution::Asynchronous, {"on"},
        [](const AppHandle& app, bool on) { return null_or_error(set_history(app, on)); });
    table.add<std::string, nlohmann::json>(
        "engine_call", Execution::Asynchronous, {"name", "body"},
        [](const AppHandle& app, const std::string& name, const nlohmann::json& body) {
            return engine_call(app, name, body);
        });
}

}  // namespace quorvel
