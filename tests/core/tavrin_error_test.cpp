/*
 * Checks that an error's text is its case name with the value in parentheses, and that a list of
 * failed pids is kept exactly as given.
 */
#include "core/tavrin_error.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(TavrinErrorTest, PlainDescriptionsNameTheCaseAndItsValue) {
    // Texts are compared whole, so an empty pid list must still print its brackets. 4294967295 is
    // the largest unsigned 32-bit value: printed through a signed 32-bit type it would read -1.
    const std::vector<std::pair<TavrinError, std::string>> cases = {
        {TavrinError::tapCreationFailed(-1), "tapCreationFailed(-1)"},
        {TavrinError::aggregateDeviceCreationFailed(1852797029), "aggregateDeviceCreationFailed(1852797029)"},
        {TavrinError::tapAssignmentFailed(7), "tapAssignmentFailed(7)"},
        {TavrinError::pidTranslationFailed({1234, 5678}), "pidTranslationFailed([1234, 5678])"},
        {TavrinError::pidTranslationFailed({}), "pidTranslationFailed([])"},
        {TavrinError::deviceFormatUnavailable(81), "deviceFormatUnavailable(81)"},
        {TavrinError::deviceFormatUnavailable(4294967295u), "deviceFormatUnavailable(4294967295)"},
        {TavrinError::ioProcCreationFailed(-2), "ioProcCreationFailed(-2)"},
        {TavrinError::deviceStartFailed(-50), "deviceStartFailed(-50)"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
    }
}

TEST(TavrinErrorTest, KeepsFailedPidsInTheOrderGiven) {
    // Unsorted and with 5 twice, so that sorting or dropping duplicates would show.
    const auto error = TavrinError::pidTranslationFailed({5, 3, 5});
    EXPECT_EQ(error.kind(), TavrinError::Kind::pidTranslationFailed);
    EXPECT_EQ(error.failedPids(), (std::vector<std::int32_t>{5, 3, 5}));
    // Same pids, other order: equality must tell them apart.
    EXPECT_NE(error, TavrinError::pidTranslationFailed({3, 5, 5}));
}

}  // namespace
}  // namespace tavrin
