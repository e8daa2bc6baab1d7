// The echo cancellers on a simulated room (tests/support/echo_scene.h): espeak-ng speech from the
// far end played through a delay and a room's reflections into the microphone, with a talker near
// it. For each canceller, at 20 ms and 150 ms and with headphones (no echo): the echo return loss
// enhancement after the first two seconds, the near talker's level and likeness while both talk
// and alone, the latency, and the processor time process() takes per captured minute.
//
//     bench/echo-cancel [--build DIR] [--repeat N]   (builds it, then runs build/bench/echo-cancel)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/echo_canceller.h"
#include "support/echo_scene.h"

namespace {

using namespace tavrin;
using namespace tavrin::testing;

struct Figures {
    double erle;
    double doubleLevel;
    double doubleAlike;
    double aloneLevel;
    double aloneAlike;
    double cpuPerMinute;  // seconds
    std::size_t latency;
};

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool measure(EchoCancellerKind kind, double delay, int repeat, Figures& figures) {
    const EchoScene scene = echoScene(delay);
    if (scene.reference.empty()) {
        std::fprintf(stderr, "echo-cancel: espeak-ng gave no speech\n");
        return false;
    }
    double cpu = 0.0;
    std::vector<float> out;
    for (int run = 0; run < repeat; ++run) {
        auto opened = openEchoCanceller(kind, kEchoSceneRate, 4096);
        if (!opened) {
            std::fprintf(stderr, "echo-cancel: %s\n", opened.error().message.c_str());
            return false;
        }
        EchoCanceller& canceller = *opened.value();
        const std::size_t latency = canceller.latencyFrames();
        std::vector<float> far = scene.reference;
        out = scene.microphone;
        far.resize(far.size() + latency, 0.0F);
        out.resize(out.size() + latency, 0.0F);
        // The capture's cycles at PipeWire's default quantum.
        constexpr std::size_t kCycle = 1024;
        const double started = threadSeconds();
        for (std::size_t at = 0; at < out.size(); at += kCycle) {
            const std::size_t frames = std::min(kCycle, out.size() - at);
            canceller.process(std::span<const float>(far).subspan(at, frames),
                              std::span<float>(out).subspan(at, frames));
        }
        cpu += threadSeconds() - started;
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(latency));
        figures.latency = latency;
    }
    const double seconds = static_cast<double>(scene.microphone.size()) / kEchoSceneRate;
    figures.cpuPerMinute = cpu / repeat / seconds * 60.0;
    figures.erle = energyRatioDecibels(sceneWindow(scene.microphone, kFarAloneWindow),
                                       sceneWindow(out, kFarAloneWindow));
    figures.doubleLevel = energyRatioDecibels(sceneWindow(out, kDoubleTalkWindow),
                                              sceneWindow(scene.nearEnd, kDoubleTalkWindow));
    figures.doubleAlike =
        correlation(sceneWindow(out, kDoubleTalkWindow), sceneWindow(scene.nearEnd, kDoubleTalkWindow));
    figures.aloneLevel =
        energyRatioDecibels(sceneWindow(out, kNearAloneWindow), sceneWindow(scene.nearEnd, kNearAloneWindow));
    figures.aloneAlike =
        correlation(sceneWindow(out, kNearAloneWindow), sceneWindow(scene.nearEnd, kNearAloneWindow));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("%-9s %-10s %8s %9s %13s %13s %12s %12s %10s\n", "canceller", "echo", "latency", "ERLE dB",
                "both: level", "both: alike", "near: level", "near: alike", "cpu s/min");
    int status = 0;
    for (const auto& [name, kind] : {std::pair{"webrtc", EchoCancellerKind::webrtc},
                                     std::pair{"speexdsp", EchoCancellerKind::speexdsp}}) {
        for (const auto& [path, delay] :
             {std::pair{"20 ms", 0.02}, std::pair{"150 ms", 0.15}, std::pair{"headphones", -1.0}}) {
            Figures figures{};
            if (!measure(kind, delay, repeat, figures)) {
                status = 1;
                continue;
            }
            std::printf("%-9s %-10s %8zu %9.1f %13.2f %13.3f %12.2f %12.3f %10.3f\n", name, path,
                        figures.latency, figures.erle, figures.doubleLevel, figures.doubleAlike,
                        figures.aloneLevel, figures.aloneAlike, figures.cpuPerMinute);
        }
    }
    return status;
}
