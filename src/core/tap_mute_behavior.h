#pragma once

// Whether the processes a tap listens to are muted while the tap exists.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrin {

class TapMuteBehavior {
  public:
    enum Case : std::uint8_t { unmuted, muted };

    constexpr TapMuteBehavior(Case value) : case_(value) {}

    // Exact, case-sensitive "unmuted" or "muted"; any other text gives none.
    static std::optional<TapMuteBehavior> fromRawValue(std::string_view text);
    static constexpr std::array<TapMuteBehavior, 2> allCases() { return {unmuted, muted}; }

    constexpr Case value() const { return case_; }
    // "unmuted" or "muted".
    std::string_view rawValue() const;
    // The number the tap description's mute setter takes: 0 not muted, 1 muted.
    std::int32_t coreAudioValue() const;
    // The help text.
    std::string_view description() const;

    friend constexpr bool operator==(TapMuteBehavior, TapMuteBehavior) = default;

  private:
    Case case_;
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::TapMuteBehavior> {
    std::size_t operator()(tavrin::TapMuteBehavior behavior) const noexcept {
        return std::hash<int>{}(behavior.value());
    }
};
