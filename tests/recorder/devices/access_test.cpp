/*
 * Runs the recorder's device selection and permission check against a scripted platform and
 * compares the error text each reports. A scenario in JSON sets the listed devices, the access
 * status and the answer to a request; it has to be loaded before the call it governs, and it stays
 * in force for the calls after it. Selection is tried by identifier and by default, then with
 * nothing listed under each access status. Permission is tried with each status and scripted
 * answer, and last for what a grant leaves behind in the platform.
 */
#include "media/fake/fake_capture.h"
#include "recorder/control/recording_error.h"
#include "recorder/devices/access.h"

#include "support/errors.h"

#include <gtest/gtest.h>

namespace {

using media::MediaType;

using testing_support::recordingErrorOf;

const std::string kNoLongerAvailable = "The selected recording device is no longer available";

TEST(DeviceSelection, PicksByIdentifierOrDefault)
{
    // The disconnected "twin" comes first, so a lookup that stopped at the first equal identifier
    // would return "Old" instead of "New".
    media::useFakeScenario(R"({
        "cameras": [ {"id": "twin", "name": "Old", "connected": false},
                     {"id": "twin", "name": "New"},
                     {"id": "gone", "name": "Unplugged", "connected": false},
                     {"id": ")" + std::string(1024, 'x') + R"(", "name": "Long"} ],
        "defaultCamera": "twin" })");
    EXPECT_EQ(recorder::selectedDevice(MediaType::video, "twin")->localizedName(), "New");
    EXPECT_EQ(recorder::selectedDevice(MediaType::video, std::nullopt)->uniqueID(), "twin");
    EXPECT_EQ(recorder::selectedDevice(MediaType::video, std::string(1024, 'x'))->localizedName(), "Long");
    // An empty identifier, one byte over the 1024 accepted above, a device listed but unplugged,
    // and one never listed all get the same message.
    for (const std::string& id : {std::string(), std::string(1025, 'x'), std::string("gone"), std::string("other")})
        EXPECT_EQ(recordingErrorOf([&] { recorder::selectedDevice(MediaType::video, id); }), kNoLongerAvailable) << id;
    // No microphones at all: only an absent identifier reports that nothing is there.
    EXPECT_EQ(recordingErrorOf([] { recorder::selectedDevice(MediaType::audio, std::nullopt); }), "No recording device is available");
    // An empty identifier still counts as a given one, so it must not fall back to the default
    // device as nullopt does.
    EXPECT_EQ(recordingErrorOf([] { recorder::selectedDevice(MediaType::audio, ""); }), kNoLongerAvailable);
}

// Where access is denied the Linux back ends list nothing (a sound server that refuses us has no
// sources to show, a camera node we may not open is not listed): a device not found is then
// reported as the denial it is.
TEST(DeviceSelection, NothingListedWhereAccessIsDeniedIsTheDenial)
{
    const std::string denied = "Device access is denied; allow it in system privacy settings";
    // `error` is expected when no identifier is given, `errorById` when "mic" is asked for; they
    // differ only where access is not denied.
    const struct {
        const char* access;
        std::string error, errorById;
    } cases[] = {
        {"denied", denied, denied},
        {"restricted", denied, denied},
        {"notDetermined", "No recording device is available", kNoLongerAvailable},
        {"authorized", "No recording device is available", kNoLongerAvailable},
    };
    for (const auto& c : cases) {
        // The microphone list is empty in every row, so both lookups fail and only the access
        // status can change the message.
        media::useFakeScenario(std::string(R"({"microphones": [], "access": {"audio": ")") + c.access + R"("}})");
        EXPECT_EQ(recordingErrorOf([] { recorder::selectedDevice(MediaType::audio, std::nullopt); }), c.error) << c.access;
        EXPECT_EQ(recordingErrorOf([] { recorder::selectedDevice(MediaType::audio, "mic"); }), c.errorById) << c.access;
    }
}

TEST(DevicePermission, FollowsTheStatusAndTheAnswer)
{
    // The decided statuses are paired with the opposite answer: if "authorized" were asked again
    // it would be refused, and "denied" would be granted, so a needless request shows up as a
    // wrong result.
    struct Case {
        const char* access;
        const char* answer;
        std::string error;
    } cases[] = {
        {"authorized", "refuse", ""},
        {"denied", "grant", "Device access is denied; allow it in system privacy settings"},
        {"restricted", "grant", "Device access is denied; allow it in system privacy settings"},
        {"notDetermined", "grant", ""},
        {"notDetermined", "refuse", "Device access was not granted"},
        {"notDetermined", "never", "Device access was not granted"},
    };
    for (const auto& c : cases) {
        // The short timeout bounds the "never" row, where no answer comes and the wait itself has
        // to end in "not granted".
        media::useFakeScenario(std::string(R"({"accessTimeoutMs": 200, "access": {"audio": ")") + c.access
                               + R"("}, "answer": {"audio": ")" + c.answer + R"("}})");
        EXPECT_EQ(recordingErrorOf([] { recorder::permission(MediaType::audio); }), c.error) << c.access << " " << c.answer;
    }
    // A granted request is remembered: the second call does not ask.
    media::useFakeScenario(R"({"access": {"video": "notDetermined"}, "answer": {"video": "grant"}})");
    recorder::permission(MediaType::video);
    // Reads the status from the platform itself, which the grant must have moved from
    // "notDetermined" to "authorized".
    EXPECT_EQ(media::capturePlatform().authorizationStatus(MediaType::video), media::AuthorizationStatus::authorized);
}

} // namespace
