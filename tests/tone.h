// Audio for the host programs: a 440 Hz tone, which a stream with the speech
// gate off (TARNWICK_VAD=0) decodes step by step.
#pragma once

#include <cmath>
#include <vector>

namespace test_tone {

// `seconds` of the tone at 16 kHz, amplitude 0.25.
inline std::vector<float> tone_440(int seconds) {
    const double radians_per_sample = 2.0 * std::acos(-1.0) * 440.0 / 16000.0;
    std::vector<float> tone(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.25 * std::sin(radians_per_sample * static_cast<double>(i)));
    return tone;
}

}  // namespace test_tone
