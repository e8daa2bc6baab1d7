#include "platform/pipewire/link_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::pipewire {
namespace {

// The PID of our own client in the scene. It is given to LinkPolicy so that it can leave our own
// streams out.
constexpr pid_t kSelf = 1000;
constexpr std::uint32_t kCapture = 100;
// The capture node's inputs: one per position of 7.1, IDs 101 to 108.
constexpr const char* kCapturePositions[] = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
// The numbers follow the order of kCapturePositions. SL and SR have no constant and are written as
// kCaptureFL + 6 and kCaptureFL + 7, which are 107 and 108.
constexpr std::uint32_t kCaptureFL = 101;
constexpr std::uint32_t kCaptureFR = 102;
constexpr std::uint32_t kCaptureFC = 103;
constexpr std::uint32_t kCaptureLFE = 104;
constexpr std::uint32_t kCaptureRL = 105;
constexpr std::uint32_t kCaptureRR = 106;
constexpr std::uint32_t kMuteSink = 70;

// A small graph: our capture node, a stereo player (pid 10), a mono player that announces its
// pid on the node only (20), a 5.1 player marked node.dont-reconnect (30), a recorder (40), a
// playback stream of our own, a speaker sink and our mute sink with its monitor.
RegistryMirror scene(bool defaultMetadata) {
    // Players have the same number as node and as process: node 10 belongs to pid 10. Selections
    // hold PIDs while retarget and unmuted hold node IDs, so the equal numbers in the cases below
    // mean two different things.
    RegistryMirror mirror;
    mirror.defaultMetadata = defaultMetadata;
    auto client = [&](std::uint32_t id, pid_t pid) { mirror.clients[id].pid = pid; };
    // Returns a reference so that a caller can set one more field on the new node. The serial is
    // the ID plus 1000, "1010" for node 10, so it cannot be mistaken for the ID.
    auto node = [&](std::uint32_t id, const char* mediaClass, std::uint32_t clientId) -> MirrorNode& {
        MirrorNode& n = mirror.nodes[id];
        n.mediaClass = mediaClass;
        n.clientId = clientId;
        n.serial = std::to_string(id + 1000);
        n.name = "node" + std::to_string(id);
        return n;
    };
    auto port = [&](std::uint32_t id, std::uint32_t nodeId, bool output, const char* channel,
                    bool monitor = false) {
        mirror.ports[id] = MirrorPort{nodeId, output, monitor, channel};
    };
    client(1, kSelf);
    node(kCapture, "Stream/Input/Audio", 1);
    for (std::uint32_t i = 0; i < 8; ++i) {
        port(kCaptureFL + i, kCapture, false, kCapturePositions[i]);
    }

    client(2, 10);
    node(10, "Stream/Output/Audio", 2);
    port(11, 10, true, "FL");
    port(12, 10, true, "FR");
    // A monitor port and an input port on the player itself. Neither appears in kPlayer10, so
    // linking every port of a selected node would fail the cases.
    port(13, 10, true, "FL", true);
    port(14, 10, false, "FL");

    // No client 0 exists in the mirror, so the PID can come only from the node.
    node(20, "Stream/Output/Audio", 0).ownPid = 20;
    port(21, 20, true, "MONO");

    client(3, 30);
    node(30, "Stream/Output/Audio", 3).dontReconnect = true;
    const char* surround[] = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    for (std::uint32_t i = 0; i < 6; ++i) {
        port(31 + i, 30, true, surround[i]);
    }

    client(4, 40);
    node(40, "Stream/Input/Audio", 4);
    // A recorder with an output port. Its media class is what keeps it out, even when every player
    // is taken.
    port(41, 40, true, "FL");

    // Client 1 is our own process, so this stream must be missing even when nobody is excluded;
    // capturing it would feed our own playback back in.
    node(50, "Stream/Output/Audio", 1);
    port(51, 50, true, "FL");

    node(60, "Audio/Sink", 0);
    port(61, 60, true, "FL", true);

    // The monitor ports 71 and 72 carry what the muted streams play into the sink. Port 73 is the
    // sink's input and never a source for the capture.
    node(kMuteSink, "Audio/Sink", 1);
    port(71, kMuteSink, true, "FL", true);
    port(72, kMuteSink, true, "FR", true);
    port(73, kMuteSink, false, "FL");
    return mirror;
}

// Each pair is a source's output port and a capture input. The mono player appears twice with port
// 21, as its one channel feeds both sides.
const std::set<PortPair> kPlayer10 = {{11, kCaptureFL}, {12, kCaptureFR}};
const std::set<PortPair> kPlayer20 = {{21, kCaptureFL}, {21, kCaptureFR}};
const std::set<PortPair> kPlayer30 = {{31, kCaptureFL},  {32, kCaptureFR}, {33, kCaptureFC},
                                      {34, kCaptureLFE}, {35, kCaptureRL}, {36, kCaptureRR}};
const std::set<PortPair> kSinkMonitor = {{71, kCaptureFL}, {72, kCaptureFR}};

std::set<PortPair> join(std::initializer_list<std::set<PortPair>> parts) {
    std::set<PortPair> all;
    for (const auto& part : parts) {
        all.insert(part.begin(), part.end());
    }
    return all;
}

// Rows are filled by position, so a new field belongs at the end with a default, otherwise the
// values of existing rows shift. In the selection come the PIDs, then whether they are excluded
// rather than included, then whether the streams are to be muted.
struct PolicyCase {
    const char* name;
    StreamSelection selection;
    std::set<std::uint32_t> unmovable;
    bool defaultMetadata;
    std::set<PortPair> links;
    std::set<std::uint32_t> retarget;
    // Streams linked for a reason of their own or of the session manager's setting, although mute
    // was asked. Not every such stream is listed: the row with 10 in `unmovable` and the one
    // without default metadata link their stream and expect nothing here.
    std::map<std::uint32_t, Unmuted> unmuted = {};
    std::uint32_t dontMove = 0;  // a stream of the scene that carries node.dont-move
    bool streamsMovable = true;  // the session manager's linking.allow-moving-streams
    // Three situations: the mute sink is there, no value while it is still awaited, or the capture
    // node itself when there is to be no mute sink.
    std::optional<std::uint32_t> muteTarget = kMuteSink;
    std::set<std::uint32_t> stranded = {};  // pointed at the mute sink, linked nowhere
};

class LinkPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(LinkPolicyTest, PlansTheLinksAndTargetsOfTheSelectedStreams) {
    const PolicyCase& c = GetParam();
    RegistryMirror mirror = scene(c.defaultMetadata);
    mirror.streamsMovable = c.streamsMovable;
    if (c.dontMove != 0) {
        mirror.nodes[c.dontMove].dontMove = true;
    }
    const LinkPlan plan =
        LinkPolicy(kSelf).plan(mirror, kCapture, c.selection, c.unmovable, c.muteTarget, c.stranded);
    EXPECT_EQ(plan.links, c.links);
    EXPECT_EQ(plan.retarget, c.retarget);
    EXPECT_EQ(plan.unmuted, c.unmuted);
}

// GCC 14 at -O2 and above reports -Wmaybe-uninitialized inside std::vector's destructor for the
// table's temporaries: a false positive in the library's code, silenced here only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
INSTANTIATE_TEST_SUITE_P(
    Selections, LinkPolicyTest,
    ::testing::Values(
        PolicyCase{
            "IncludedStereoPlayerGoesSideToSide", {{10}, false, false, {}, {}}, {}, true, kPlayer10, {}},
        PolicyCase{
            "MonoFeedsBothSidesAndANodesOwnPidCounts", {{20}, false, false, {}, {}}, {}, true, kPlayer20, {}},
        PolicyCase{"SurroundGoesChannelByChannel", {{30}, false, false, {}, {}}, {}, true, kPlayer30, {}},
        PolicyCase{"ExcludingTakesEveryOtherPlayerButNeverOurOwn",
                   {{10}, true, false, {}, {}},
                   {},
                   true,
                   join({kPlayer20, kPlayer30}),
                   {}},
        PolicyCase{"ExcludingNobodyTakesEveryPlayer",
                   {{}, true, false, {}, {}},
                   {},
                   true,
                   join({kPlayer10, kPlayer20, kPlayer30}),
                   {}},
        PolicyCase{"AnUnknownPidTakesNothing", {{99}, false, false, {}, {}}, {}, true, {}, {}},
        PolicyCase{"MutedStreamIsPointedAtTheMuteSinkWhoseMonitorIsLinked",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   kSinkMonitor,
                   {10, 20}},
        PolicyCase{"AStrandedMutedStreamStaysPointedAndIsLinkedMeanwhile",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   join({kPlayer10, kSinkMonitor}),
                   {10, 20},
                   {},
                   0,
                   true,
                   kMuteSink,
                   {10}},
        PolicyCase{"MutedStreamsWaitForTheMuteSink",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   {},
                   {},
                   {},
                   0,
                   true,
                   std::nullopt},
        PolicyCase{"MutedStreamThatMustNotMoveIsLinkedWhileTheMuteSinkIsOnItsWay",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   kPlayer10,
                   {},
                   {},
                   10,
                   true,
                   std::nullopt},
        PolicyCase{"WithoutAMuteSinkMutedStreamsArePointedAtTheCaptureItself",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   {},
                   {10, 20},
                   {},
                   0,
                   true,
                   kCapture},
        PolicyCase{"MutedStreamThatMustNotReconnectIsLinkedInstead",
                   {{30}, false, true, {}, {}},
                   {},
                   true,
                   join({kPlayer30, kSinkMonitor}),
                   {},
                   {{30, Unmuted::dontReconnect}}},
        PolicyCase{"MutedStreamThatAsksNotToMoveIsLinkedAtOnce",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   join({kPlayer10, kSinkMonitor}),
                   {20},
                   {{10, Unmuted::dontMove}},
                   10},
        PolicyCase{"MutedStreamsAreLinkedWhenTheSessionManagerMovesNone",
                   {{10, 20}, false, true, {}, {}},
                   {},
                   true,
                   join({kPlayer10, kPlayer20, kSinkMonitor}),
                   {},
                   {{10, Unmuted::movingDisallowed}, {20, Unmuted::movingDisallowed}},
                   0,
                   false},
        PolicyCase{"AStreamThatAsksNotToMoveIsTakenAsAnyOtherWithoutMute",
                   {{10}, false, false, {}, {}},
                   {},
                   true,
                   kPlayer10,
                   {},
                   {},
                   10},
        PolicyCase{"MutedStreamTheSessionManagerWouldNotMoveOrTheUserSentElsewhereIsLinked",
                   {{10, 20}, false, true, {}, {}},
                   {10},
                   true,
                   join({kPlayer10, kSinkMonitor}),
                   {20}},
        // The session manager has gone: the stream is linked directly and the mute sink, still
        // linked by its monitor, goes on driving the capture.
        PolicyCase{"MutedWithoutTheDefaultMetadataIsLinkedAndTheMuteSinkStillDrives",
                   {{10}, false, true, {}, {}},
                   {},
                   false,
                   join({kPlayer10, kSinkMonitor}),
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(LinkPolicyApplicationTest, AnApplicationTakesTheStreamsOfItsProcessesAndOfItsClientsWithoutOne) {
    // Player 10 belongs to the application; so does a sandboxed client whose process could not be
    // told, by the app ID its server found; player 30 belongs to another. Our own streams never.
    RegistryMirror mirror = scene(true);
    mirror.clients[5].bundleId = "org.example.Meeting";
    mirror.nodes[80] = MirrorNode{"Stream/Output/Audio", 5, "1080", "sandboxed", {}, {}, false, false, true};
    mirror.ports[81] = MirrorPort{80, true, false, "FL"};
    int asked = 0;
    const ApplicationResolver applicationOf = [&](pid_t pid) -> std::optional<std::string> {
        ++asked;
        EXPECT_NE(pid, kSelf);
        if (pid == 10) {
            return "org.example.Meeting";
        }
        return pid == 30 ? std::optional<std::string>("org.example.Other") : std::nullopt;
    };
    const std::set<PortPair> sandboxed = {{81, kCaptureFL}};
    const LinkPlan included = LinkPolicy(kSelf).plan(
        mirror, kCapture, {{}, false, false, {"org.example.Meeting"}, applicationOf}, {}, {});
    EXPECT_EQ(included.links, join({kPlayer10, sandboxed}));
    const LinkPlan excluded = LinkPolicy(kSelf).plan(
        mirror, kCapture, {{}, true, false, {"org.example.Meeting"}, applicationOf}, {}, {});
    EXPECT_EQ(excluded.links, join({kPlayer20, kPlayer30}));
    // A selection of processes alone does not ask.
    asked = 0;
    LinkPolicy(kSelf).plan(mirror, kCapture, {{10}, false, false, {}, applicationOf}, {}, {});
    EXPECT_EQ(asked, 0);
}

TEST(LinkPolicyCaptureNodeTest, NothingIsLinkedOrPointedBeforeTheCaptureNodeIsInTheMirror) {
    RegistryMirror mirror = scene(true);
    mirror.nodes.erase(kCapture);
    std::erase_if(mirror.ports, [](const auto& port) { return port.second.nodeId == kCapture; });
    const LinkPlan plan =
        LinkPolicy(kSelf).plan(mirror, kCapture, {{10}, false, true, {}, {}}, {}, kMuteSink);
    EXPECT_TRUE(plan.links.empty());
    EXPECT_TRUE(plan.retarget.empty());
}

// Every layout a sink can give a stream, from the start or after a change, goes through one map:
// the capture folds what arrives on each of its inputs as the graph's own channel mixer would.
TEST(LinkPolicyChannelMapTest, EveryPositionFeedsTheCaptureInputsOfItsPlace) {
    // RC lies between the two rear sides and feeds both. Positions without a place of their own in
    // 7.1, such as TFL, AUX0 or an empty name, go to the centre, so nothing a stream plays is
    // dropped. The lists are compared in order, left before right.
    const std::map<std::string, std::vector<std::string>> cases = {
        {"MONO", {"FL", "FR"}},  // a mono sink (a headset's call profile): both sides at full level
        {"FL", {"FL"}},         {"FR", {"FR"}},   {"FC", {"FC"}},  {"LFE", {"LFE"}},
        {"RL", {"RL"}},         {"RR", {"RR"}},   {"SL", {"SL"}},  {"SR", {"SR"}},
        {"FLC", {"FL"}},        {"FRC", {"FR"}},  {"RLC", {"RL"}}, {"RRC", {"RR"}},
        {"RC", {"RL", "RR"}},   {"AUX0", {"FC"}}, {"TFL", {"FC"}}, {"", {"FC"}},
    };
    for (const auto& [position, inputs] : cases) {
        EXPECT_EQ(LinkPolicy::captureChannelsFor(position), inputs) << position;
    }
}

// A stream laid out again mid-capture (its sink turned MONO, or 5.1) is planned from its ports as
// they are now, exactly as one that had that layout from the start.
TEST(LinkPolicyChannelMapTest, AStreamLaidOutAgainIsPlannedFromItsNewPorts) {
    RegistryMirror mirror = scene(true);
    mirror.ports.erase(11);
    mirror.ports.erase(12);
    mirror.ports[11] = MirrorPort{10, true, false, "MONO"};
    const LinkPlan mono =
        LinkPolicy(kSelf).plan(mirror, kCapture, {{10}, false, false, {}, {}}, {}, kMuteSink);
    EXPECT_EQ(mono.links, (std::set<PortPair>{{11, kCaptureFL}, {11, kCaptureFR}}));

    const char* surround[] = {"FL", "FR", "FC", "LFE", "SL", "SR"};
    mirror.ports.erase(11);
    for (std::uint32_t i = 0; i < 6; ++i) {
        mirror.ports[80 + i] = MirrorPort{10, true, false, surround[i]};
    }
    const LinkPlan wide =
        LinkPolicy(kSelf).plan(mirror, kCapture, {{10}, false, false, {}, {}}, {}, kMuteSink);
    EXPECT_EQ(wide.links, (std::set<PortPair>{{80, kCaptureFL},
                                              {81, kCaptureFR},
                                              {82, kCaptureFC},
                                              {83, kCaptureLFE},
                                              {84, kCaptureFL + 6},
                                              {85, kCaptureFL + 7}}));
}

// The microphone: the input named, else the default one, linked into the capture's two inputs
// for it, whose mean is its channel.
struct MicrophoneLinkCase {
    const char* name;
    std::vector<const char*> ports;       // the input's outputs, by position
    std::set<std::pair<int, int>> links;  // (index of the output, 0 or 1: the first or second input)
};

class LinkPolicyMicrophoneTest : public ::testing::TestWithParam<MicrophoneLinkCase> {};

TEST_P(LinkPolicyMicrophoneTest, LinksTheInputsChannelsIntoTheCapturesTwoMicrophoneInputs) {
    RegistryMirror mirror = scene(true);
    mirror.ports[120] = MirrorPort{kCapture, false, false, kMicrophoneInputs[0]};
    mirror.ports[121] = MirrorPort{kCapture, false, false, kMicrophoneInputs[1]};
    mirror.nodes[90] = MirrorNode{"Audio/Source", 0, "1090", "alsa_input.usb", {}, {}, false, false, true};
    for (std::size_t i = 0; i < GetParam().ports.size(); ++i) {
        // A virtual source marks its outputs as monitors: they count all the same.
        mirror.ports[static_cast<std::uint32_t>(91 + i)] = MirrorPort{90, true, i == 0, GetParam().ports[i]};
    }
    std::set<PortPair> expected;
    for (const auto& [output, input] : GetParam().links) {
        expected.insert({static_cast<std::uint32_t>(91 + output), input == 0 ? 120u : 121u});
    }
    EXPECT_EQ(LinkPolicy::microphoneLinks(mirror, kCapture, 90), expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LinkPolicyMicrophoneTest,
                         ::testing::Values(MicrophoneLinkCase{"mono", {"MONO"}, {{0, 0}, {0, 1}}},
                                           MicrophoneLinkCase{"stereo", {"FL", "FR"}, {{0, 0}, {1, 1}}},
                                           MicrophoneLinkCase{"one_aux", {"AUX0"}, {{0, 0}, {0, 1}}},
                                           MicrophoneLinkCase{
                                               "array", {"FL", "FR", "RL", "RR"}, {{0, 0}, {1, 1}}},
                                           MicrophoneLinkCase{"none", {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkPolicyMicrophoneChoiceTest, TheNamedInputElseTheDefaultAndNeverASinkOrOurOwn) {
    RegistryMirror mirror = scene(true);
    mirror.nodes[90] = MirrorNode{"Audio/Source", 0, "1090", "alsa_input.usb", {}, {}, false, false, true};
    mirror.nodes[91] = MirrorNode{"Audio/Source/Virtual", 0, "1091", "virtual", {}, {}, false, false, true};
    mirror.nodes[92] = MirrorNode{"Audio/Sink", 0, "1092", "speakers", {}, {}, false, false, true};
    mirror.nodes[93] = MirrorNode{"Audio/Source", 1, "1093", "ours", {}, {}, false, false, true};
    const LinkPolicy policy(kSelf);
    struct Case {
        std::optional<std::string> device;
        std::string defaultSource;
        std::optional<std::uint32_t> node;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "alsa_input.usb", 90u},
        {std::nullopt, "virtual", 91u},
        {"virtual", "alsa_input.usb", 91u},
        {std::nullopt, "", std::nullopt},
        {"speakers", "", std::nullopt},
        {"gone", "alsa_input.usb", std::nullopt},
        {"ours", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.value_or("default: " + c.defaultSource));
        mirror.defaultSource = c.defaultSource;
        EXPECT_EQ(policy.microphoneNode(mirror, MicrophoneRequest{c.device}), c.node);
    }
}

// The echo canceller's reference: the default output (node60, the scene's speakers, with one
// monitor port; a 5.1 one added here), never a sink of our own nor a source; every monitor port of
// it goes into the capture's one reference input, none of its other ports.
TEST(LinkPolicyReferenceTest, TheDefaultOutputsMonitorPortsAllGoIntoTheReferenceInput) {
    RegistryMirror mirror = scene(true);
    constexpr std::uint32_t kReference = 130;
    mirror.ports[kReference] = MirrorPort{kCapture, false, false, kReferenceInput};
    mirror.nodes[95] = MirrorNode{"Audio/Sink", 0, "1095", "hdmi-surround", {}, {}, false, false, true};
    const char* surround[] = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    for (std::uint32_t i = 0; i < 6; ++i) {
        mirror.ports[96 + i * 2] = MirrorPort{95, true, true, surround[i]};
        mirror.ports[97 + i * 2] = MirrorPort{95, false, false, surround[i]};
    }
    mirror.nodes[91] = MirrorNode{"Audio/Source", 0, "1091", "usb-mic", {}, {}, false, false, true};
    mirror.ports[92] = MirrorPort{91, true, true, "MONO"};
    const LinkPolicy policy(kSelf);
    struct Case {
        std::string defaultSink;
        std::optional<std::uint32_t> node;
        std::set<PortPair> links;
    };
    const std::vector<Case> cases = {
        {"node60", 60u, {{61, kReference}}},
        {"hdmi-surround",
         95u,
         {{96, kReference},
          {98, kReference},
          {100, kReference},
          {102, kReference},
          {104, kReference},
          {106, kReference}}},
        {"", std::nullopt, {}},
        {"usb-mic", std::nullopt, {}},
        {"node70", std::nullopt, {}},  // our mute sink
        {"gone", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("default: " + c.defaultSink);
        mirror.defaultSink = c.defaultSink;
        const std::optional<std::uint32_t> node = policy.referenceNode(mirror);
        EXPECT_EQ(node, c.node);
        EXPECT_EQ(node ? LinkPolicy::referenceLinks(mirror, kCapture, *node) : std::set<PortPair>{}, c.links);
    }
    // A capture node without the input (no --echo-cancel) gets no reference links.
    mirror.ports.erase(kReference);
    EXPECT_TRUE(LinkPolicy::referenceLinks(mirror, kCapture, 60).empty());
}

}  // namespace
}  // namespace tavrin::pipewire
