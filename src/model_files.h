// Loading the Whisper and Silero models from their files.
//
// The files are opened here and handed to whisper.cpp through a loader:
// whisper.cpp's own file functions log the path through a fixed 1 KiB buffer
// and crash on a longer line, so a long model path would bring the host down.
#pragma once

#include <initializer_list>

#include "whisper.h"

namespace kws {

// Null when the file cannot be opened, is not a Whisper model, is cut short or
// holds a header value whisper.cpp cannot take (see model_format.h), or when
// whisper.cpp throws. GPU and flash attention off. A file that cannot be
// opened is named on stderr with the system's reason, a damaged one with what
// is wrong, whatever log sink is installed.
whisper_context *load_whisper_model(const char *path);

// Null when the file cannot be opened (silently) or is not a whole, sane
// Silero model (named on stderr with the reason), or when whisper.cpp throws.
// The context's recurrent state starts cleared.
whisper_vad_context *load_vad_model(const char *path, whisper_vad_context_params params);

// Writes the pieces as one line to stderr, in a single write so that lines
// from other threads do not cut into it. Any length is safe.
void write_error_line(std::initializer_list<const char *> pieces);

}  // namespace kws
