/*
 * Keeps one table for the whole process, built on first use.
 */
#include "input_output/flow_calls.h"

#include "dictation/flow.h"

namespace quorvel {

FlowCalls& flow_calls() {
    static FlowCalls calls{start_flow, stop_flow, cancel_flow};
    return calls;
}

}  // namespace quorvel
