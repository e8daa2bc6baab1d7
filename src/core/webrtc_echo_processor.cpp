#include "core/webrtc_echo_processor.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

namespace tavrin {

// The plugin's log: its last error is kept for the failure that follows it, the rest goes.
struct PluginLog {
    spa_log log{};
    char lastError[256] = {};
};

namespace {

constexpr const char* kWebRtcPlugin = "aec/libspa-aec-webrtc.so";
constexpr const char* kWebRtcPackage = "libspa-0.2-modules";
// How late an echo each WebRTC finds by itself (measured on a simulated room: 0.3 cancels 30 dB at
// 40 ms, 20 dB at 60 ms, nothing at 100 ms; AEC3 cancels 30 dB at 150 ms).
constexpr double kLegacyWebRtcReachSeconds = 0.06;
constexpr double kWebRtcReachSeconds = 0.4;

// The folder of this architecture's libraries on Debian and its derivatives.
constexpr const char* kMultiarch =
#if defined(__x86_64__)
    "x86_64-linux-gnu";
#elif defined(__aarch64__)
    "aarch64-linux-gnu";
#elif defined(__i386__)
    "i386-linux-gnu";
#elif defined(__arm__)
    "arm-linux-gnueabihf";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "powerpc64le-linux-gnu";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64-linux-gnu";
#elif defined(__s390x__)
    "s390x-linux-gnu";
#else
    "";
#endif

// The canceller alone: the plugin turns on noise suppression and voice detection unless told, and
// WebRTC 1.x its transient suppression; each changes the microphone where no echo is. The filter
// and the delay estimate are the ones that follow long and changing echo paths (WebRTC 0.3's keys).
const spa_dict_item kWebRtcArgs[] = {
    {"webrtc.noise_suppression", "false"}, {"webrtc.voice_detection", "false"},
    {"webrtc.gain_control", "false"},      {"webrtc.transient_suppression", "false"},
    {"webrtc.extended_filter", "true"},    {"webrtc.delay_agnostic", "true"},
    {"webrtc.high_pass_filter", "false"},
};

void keepPluginLine(void* object, spa_log_level level, const char* format, va_list arguments) {
    if (level > SPA_LOG_LEVEL_ERROR) {
        return;
    }
    auto* sink = static_cast<PluginLog*>(object);
    std::vsnprintf(sink->lastError, sizeof sink->lastError, format, arguments);
}

void pluginLog(void* object, spa_log_level level, const char*, int, const char*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    keepPluginLine(object, level, format, arguments);
    va_end(arguments);
}
void pluginLogv(void* object, spa_log_level level, const char*, int, const char*, const char* format,
                va_list arguments) {
    keepPluginLine(object, level, format, arguments);
}
void pluginLogt(void* object, spa_log_level level, const spa_log_topic*, const char*, int, const char*,
                const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    keepPluginLine(object, level, format, arguments);
    va_end(arguments);
}
void pluginLogtv(void* object, spa_log_level level, const spa_log_topic*, const char*, int, const char*,
                 const char* format, va_list arguments) {
    keepPluginLine(object, level, format, arguments);
}
void pluginTopicInit(void*, spa_log_topic*) {}

const spa_log_methods kPluginLogMethods = {
    SPA_VERSION_LOG_METHODS, pluginLog, pluginLogv, pluginLogt, pluginLogtv, pluginTopicInit,
};

Unexpected<Error> pluginFailed(const std::string& what, int result, const char* said) {
    std::string message = "PipeWire's WebRTC echo canceller " + what + ": " + std::strerror(-result);
    if (said != nullptr && said[0] != '\0') {
        message += " (" + std::string(said) + ")";
    }
    return unexpected(Error{Error::Code::failed, std::move(message)});
}

// The block the plugin runs, from its latency ("480/48000"): 10 ms where it names none.
std::size_t pluginBlock(const char* latency, std::uint32_t rate) {
    unsigned long frames = 0;
    unsigned long at = 0;
    if (latency != nullptr && std::sscanf(latency, "%lu/%lu", &frames, &at) == 2 && frames > 0 && at > 0 &&
        frames * rate % at == 0) {
        return frames * rate / at;
    }
    return std::max<std::uint32_t>(rate / 100, 1);
}

// How far the plugin holds the microphone back beyond its block: the lag, up to 50 ms, at which a
// stretch of noise with nothing played comes out of it most alike. WebRTC 0.3 passes its first
// tenth of a second through sooner: the stretch is measured after that.
template <typename Run>
std::size_t measuredDelay(std::uint32_t rate, std::size_t block, Run run) {
    const std::size_t from = rate * 3 / 10;
    const std::size_t stretch = std::max<std::size_t>(rate / 10, 1);
    const std::size_t longest = rate / 20;
    const std::size_t blocks = (from + stretch + longest) / block + 2;
    std::vector<float> in(blocks * block, 0.0F);
    std::mt19937 random(38);
    std::normal_distribution<float> noise(0.0F, 0.05F);
    std::generate(in.begin(), in.end(), [&] { return noise(random); });
    std::vector<float> out(in.size(), 0.0F);
    const std::vector<float> silence(block, 0.0F);
    for (std::size_t at = 0; at < in.size(); at += block) {
        run(std::span<const float>(silence), std::span<const float>(in).subspan(at, block),
            std::span<float>(out).subspan(at, block));
    }
    std::size_t best = 0;
    double likest = 0.0;
    for (std::size_t lag = 0; lag <= longest; ++lag) {
        double alike = 0.0;
        for (std::size_t i = from; i < from + stretch; ++i) {
            alike += double{in[i]} * out[i + lag];
        }
        if (alike > likest) {
            likest = alike;
            best = lag;
        }
    }
    return best;
}

// Whether the plugin runs WebRTC 0.3 (its library libwebrtc_audio_processing.so.1 is loaded with
// it), whose echo canceller follows short echo paths only; 1.x is libwebrtc-audio-processing-1.
bool legacyWebRtcLoaded() {
    return ::dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void*) {
                   return info->dlpi_name != nullptr &&
                                  std::strstr(info->dlpi_name, "/libwebrtc_audio_processing.so") != nullptr
                              ? 1
                              : 0;
               },
               nullptr) != 0;
}

// The plugin's table, opened once for the rest of the run.
struct OpenedPlugin {
    SpaPlugin table;
    std::string path;
};

Expected<OpenedPlugin, Error> findPlugin() {
    const std::vector<std::string> folders = spaPluginFolders();
    std::string searched;
    for (const std::string& folder : folders) {
        std::string path = folder + "/" + kWebRtcPlugin;
        if (::access(path.c_str(), F_OK) != 0) {
            searched += (searched.empty() ? "" : ", ") + folder;
            continue;
        }
        // Opened by its path, never from beside the binary.
        LibraryLoader loader = systemLibraryLoader();
        loader.beside = nullptr;
        OpenedPlugin opened;
        opened.path = std::move(path);
        if (auto loaded =
                loadRuntimeTable(RuntimeLibrary{opened.path.c_str(), kWebRtcPackage}, opened.table, loader);
            !loaded) {
            return unexpected(std::move(loaded).error());
        }
        return opened;
    }
    return unexpected(Error{Error::Code::noLibrary, std::string("PipeWire's WebRTC echo canceller ") +
                                                        kWebRtcPlugin + " is in none of " + searched +
                                                        " (install the Debian package " + kWebRtcPackage +
                                                        ")"});
}

Expected<const spa_handle_factory*, Error> webRtcFactory() {
    // Found once for the rest of the run; not found, it is looked for again next time.
    static std::mutex mutex;
    static std::optional<OpenedPlugin> plugin;
    {
        std::lock_guard lock(mutex);
        if (!plugin) {
            auto found = findPlugin();
            if (!found) {
                return unexpected(std::move(found).error());
            }
            plugin = std::move(found).value();
        }
    }
    const spa_handle_factory* factory = nullptr;
    for (uint32_t index = 0; plugin->table.spa_handle_factory_enum(&factory, &index) > 0;) {
        if (factory != nullptr && factory->version >= 1) {
            return factory;
        }
    }
    return unexpected(
        Error{Error::Code::noLibrary,
              plugin->path + " offers no canceller (install the Debian package " + kWebRtcPackage + ")"});
}

}  // namespace

std::vector<std::string> spaPluginFolders() {
    std::vector<std::string> folders;
    if (const char* named = std::getenv("SPA_PLUGIN_DIR"); named != nullptr && named[0] != '\0') {
        std::string_view rest = named;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (const std::string_view folder = rest.substr(0, colon); !folder.empty()) {
                folders.emplace_back(folder);
            }
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        return folders;
    }
    if (kMultiarch[0] != '\0') {
        folders.push_back(std::string("/usr/lib/") + kMultiarch + "/spa-0.2");
    }
    folders.push_back("/usr/lib64/spa-0.2");
    folders.push_back("/usr/lib/spa-0.2");
    return folders;
}

struct WebRtcEchoProcessor::Instance {
    std::unique_ptr<std::max_align_t[]> memory;
    spa_handle* handle = nullptr;  // in `memory`, while made
    SpaAudioAec* aec = nullptr;
    const SpaAudioAecMethods* methods = nullptr;
    PluginLog log;
    spa_support support[1] = {};

    // Makes the handle and its canceller; undone by unmake(), or by itself when it fails.
    Expected<void, Error> make(const spa_handle_factory& factory, std::uint32_t rate);
    void unmake();
    ~Instance() { unmake(); }
};

Expected<void, Error> WebRtcEchoProcessor::Instance::make(const spa_handle_factory& factory,
                                                          std::uint32_t rate) {
    log.log.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &kPluginLogMethods, &log);
    log.log.level = SPA_LOG_LEVEL_ERROR;
    log.lastError[0] = '\0';
    support[0] = SPA_SUPPORT_INIT(SPA_TYPE_INTERFACE_Log, &log.log);
    if (!memory) {
        const std::size_t size = factory.get_size(&factory, nullptr);
        memory = std::make_unique<std::max_align_t[]>((size + sizeof(std::max_align_t) - 1) /
                                                      sizeof(std::max_align_t));
    }
    auto* made = reinterpret_cast<spa_handle*>(memory.get());
    if (int result = factory.init(&factory, made, nullptr, support, 1); result < 0) {
        return pluginFailed("could not be made", result, log.lastError);
    }
    handle = made;
    void* found = nullptr;
    if (int result = handle->get_interface(handle, kSpaAudioAecInterface, &found);
        result < 0 || found == nullptr) {
        unmake();
        return pluginFailed("has no canceller interface", result < 0 ? result : -ENOTSUP, log.lastError);
    }
    aec = static_cast<SpaAudioAec*>(found);
    methods = static_cast<const SpaAudioAecMethods*>(aec->iface.cb.funcs);
    if (methods == nullptr || methods->init == nullptr || methods->run == nullptr) {
        unmake();
        return pluginFailed("lacks what tavrin calls", -ENOTSUP, nullptr);
    }
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = rate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_dict args = SPA_DICT_INIT_ARRAY(kWebRtcArgs);
    if (int result = methods->init(aec->iface.cb.data, &args, &info); result < 0) {
        std::string said = log.lastError;
        unmake();
        return pluginFailed("refused " + std::to_string(rate) + " Hz mono", result, said.c_str());
    }
    if (methods->version >= 1 && methods->activate != nullptr) {
        if (int result = methods->activate(aec->iface.cb.data); result < 0) {
            std::string said = log.lastError;
            unmake();
            return pluginFailed("could not be started", result, said.c_str());
        }
    }
    return {};
}

void WebRtcEchoProcessor::Instance::unmake() {
    if (handle == nullptr) {
        return;
    }
    if (methods != nullptr && methods->version >= 1 && methods->deactivate != nullptr) {
        methods->deactivate(aec->iface.cb.data);
    }
    handle->clear(handle);
    handle = nullptr;
    aec = nullptr;
    methods = nullptr;
}

Expected<std::unique_ptr<EchoBlockProcessor>, Error> WebRtcEchoProcessor::open(std::uint32_t rate) {
    auto factory = webRtcFactory();
    if (!factory) {
        return unexpected(std::move(factory).error());
    }
    auto first = std::make_unique<Instance>();
    auto second = std::make_unique<Instance>();
    for (Instance* instance : {first.get(), second.get()}) {
        if (auto made = instance->make(*factory.value(), rate); !made) {
            return unexpected(std::move(made).error());
        }
    }
    const std::size_t block = pluginBlock(first->aec->latency, rate);
    std::size_t delay = measuredDelay(
        rate, block, [&](std::span<const float> reference, std::span<const float> in, std::span<float> out) {
            const float* rec[] = {in.data()};
            const float* play[] = {reference.data()};
            float* processed[] = {out.data()};
            first->methods->run(first->aec->iface.cb.data, rec, play, processed,
                                static_cast<uint32_t>(block));
        });
    // It has heard the burst: made again, fresh.
    first->unmake();
    if (auto made = first->make(*factory.value(), rate); !made) {
        return unexpected(std::move(made).error());
    }
    const double reach = legacyWebRtcLoaded() ? kLegacyWebRtcReachSeconds : kWebRtcReachSeconds;
    return std::unique_ptr<EchoBlockProcessor>(std::make_unique<WebRtcEchoProcessor>(
        *factory.value(), rate, block, delay, reach, std::move(first), std::move(second)));
}

WebRtcEchoProcessor::WebRtcEchoProcessor(const spa_handle_factory& factory, std::uint32_t rate,
                                         std::size_t block, std::size_t delay, double reach,
                                         std::unique_ptr<Instance> first, std::unique_ptr<Instance> second)
    : factory_(factory),
      rate_(rate),
      block_(block),
      delay_(delay),
      reach_(reach),
      instances_{std::move(first), std::move(second)},
      out_(block),
      refresher_([this] { refresh(); }) {}

WebRtcEchoProcessor::~WebRtcEchoProcessor() {
    stopping_.store(true, std::memory_order_release);
    refreshAsked_.release();
    refresher_.join();
}

void WebRtcEchoProcessor::processBlock(std::span<const float> reference,
                                       std::span<float> microphone) noexcept {
    if (forgetting_ && spareReady_.load(std::memory_order_acquire)) {
        active_ ^= 1;
        forgetting_ = false;
        spareReady_.store(false, std::memory_order_relaxed);
        refreshAsked_.release();
    }
    Instance& instance = *instances_[active_];
    if (instance.handle == nullptr) {
        return;
    }
    const float* rec[] = {microphone.data()};
    const float* play[] = {reference.data()};
    float* out[] = {out_.data()};
    if (instance.methods->run(instance.aec->iface.cb.data, rec, play, out, static_cast<uint32_t>(block_)) >=
        0) {
        std::copy_n(out_.begin(), block_, microphone.begin());
    }
}

// The instance that ran until the last forget() is made again, from nothing, while the other runs.
void WebRtcEchoProcessor::refresh() {
    for (;;) {
        refreshAsked_.acquire();
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        Instance& stale = *instances_[active_ ^ 1];
        stale.unmake();
        // A failure leaves it unmade: the running one goes on, and a later forget() waits for nothing.
        if (stale.make(factory_, rate_)) {
            spareReady_.store(true, std::memory_order_release);
        }
    }
}

}  // namespace tavrin
