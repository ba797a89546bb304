#include "stream_state.h"

namespace kws {

stream_state &stream() {
    // Never destroyed: a host may exit with a stream running, and a joinable
    // std::thread must not be destructed.
    static stream_state *const state = new stream_state;
    return *state;
}

}  // namespace kws
