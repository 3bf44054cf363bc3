// Writes the application's fifteen alert sounds as short 16-bit mono WAV files, one per
// AgentSound, named "<soundName>.wav". Each is a few enveloped sine tones of its own, so the
// sounds are told apart by ear and ship as our own work, generated at build time.
//
// Usage: generate_sounds <output folder>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/agent_sound.h"

namespace {

constexpr int kRate = 22050;
constexpr double kPi = 3.14159265358979323846;

struct Tone {
  double start;      // seconds
  double length;     // seconds
  double frequency;  // Hz at the start
  double glide;      // Hz at the end (0: steady)
  double level;      // 0..1
};

// Each sound's tones; every case has its own.
std::vector<Tone> tonesOf(zembrol::AgentSound sound) {
  using zembrol::AgentSound;
  switch (sound) {
    case AgentSound::basso:
      return {{0, 0.35, 110, 95, 0.8}, {0, 0.35, 220, 190, 0.3}};
    case AgentSound::blow:
      return {{0, 0.4, 520, 380, 0.5}};
    case AgentSound::bottle:
      return {{0, 0.18, 700, 760, 0.6}, {0.05, 0.2, 1400, 0, 0.15}};
    case AgentSound::frog:
      return {{0, 0.08, 300, 420, 0.6}, {0.1, 0.08, 300, 420, 0.6}};
    case AgentSound::funk:
      return {{0, 0.12, 392, 0, 0.6}, {0.12, 0.16, 294, 0, 0.6}};
    case AgentSound::glass:
      return {{0, 0.5, 1760, 0, 0.5}, {0, 0.5, 2637, 0, 0.2}};
    case AgentSound::hero:
      return {{0, 0.1, 523, 0, 0.5}, {0.1, 0.1, 659, 0, 0.5}, {0.2, 0.25, 784, 0, 0.55}};
    case AgentSound::morse:
      return {{0, 0.06, 880, 0, 0.6}, {0.1, 0.06, 880, 0, 0.6}, {0.2, 0.16, 880, 0, 0.6}};
    case AgentSound::ping:
      return {{0, 0.3, 1320, 0, 0.6}};
    case AgentSound::pop:
      return {{0, 0.05, 600, 200, 0.8}};
    case AgentSound::purr:
      return {{0, 0.35, 180, 0, 0.4}, {0, 0.35, 186, 0, 0.4}};
    case AgentSound::sosumi:
      return {{0, 0.08, 988, 0, 0.5}, {0.09, 0.2, 1319, 0, 0.5}};
    case AgentSound::submarine:
      return {{0, 0.45, 440, 420, 0.5}, {0, 0.45, 660, 0, 0.15}};
    case AgentSound::tink:
      return {{0, 0.12, 2093, 0, 0.5}};
    case AgentSound::codex:
      return {{0, 0.09, 659, 0, 0.5}, {0.09, 0.09, 988, 0, 0.5}, {0.18, 0.2, 1319, 0, 0.45}};
  }
  return {};
}

std::vector<std::int16_t> render(const std::vector<Tone>& tones) {
  double end = 0;
  for (const Tone& tone : tones) end = std::max(end, tone.start + tone.length);
  std::vector<double> mix(static_cast<std::size_t>((end + 0.02) * kRate), 0.0);
  for (const Tone& tone : tones) {
    const auto first = static_cast<std::size_t>(tone.start * kRate);
    const auto count = static_cast<std::size_t>(tone.length * kRate);
    double phase = 0;
    for (std::size_t i = 0; i < count && first + i < mix.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double progress = t / tone.length;
      const double frequency = tone.glide > 0
                                   ? tone.frequency + (tone.glide - tone.frequency) * progress
                                   : tone.frequency;
      phase += 2 * kPi * frequency / kRate;
      // 5 ms attack, exponential decay: no clicks at either end.
      const double attack = std::min(1.0, t / 0.005);
      const double decay = std::exp(-4.0 * progress) * (1.0 - progress);
      mix[first + i] += tone.level * attack * decay * std::sin(phase);
    }
  }
  std::vector<std::int16_t> samples;
  samples.reserve(mix.size());
  for (double value : mix) {
    samples.push_back(static_cast<std::int16_t>(std::clamp(value, -1.0, 1.0) * 0.7 * 32767));
  }
  return samples;
}

void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool writeWav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  putLE(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  putLE(out, 16, 4);  // PCM header size
  putLE(out, 1, 2);   // PCM
  putLE(out, 1, 2);   // mono
  putLE(out, kRate, 4);
  putLE(out, kRate * 2, 4);  // bytes per second
  putLE(out, 2, 2);          // block align
  putLE(out, 16, 2);         // bits per sample
  out.write("data", 4);
  putLE(out, dataBytes, 4);
  for (std::int16_t sample : samples) putLE(out, static_cast<std::uint16_t>(sample), 2);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (zembrol::AgentSound sound : zembrol::allCases<zembrol::AgentSound>()) {
    const auto path = folder / (zembrol::soundName(sound) + ".wav");
    if (!writeWav(path, render(tonesOf(sound)))) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
