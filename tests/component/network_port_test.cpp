// The component with a network port served by a real ser2net: the port in the listing under its
// URL, a connection at 115200 baud, text both ways with lines on the user-interface thread, and
// the server's stop reaching the removal callback; a listing beside servers that accept and never
// negotiate.

#include <termios.h>

#include "platform/serial/network_port.h"
#include "tests/component/lifecycle_fixture.h"
#include "tests/support/ser2net.h"
#include "tests/support/telnet_server.h"

namespace Corvane::Testing {
namespace {

class NetworkPort : public Lifecycle {
  protected:
    // Disconnects before the server stops with the members: its stop would otherwise be a
    // removal racing the base's teardown.
    ~NetworkPort() override {
        usb->RegisterDeviceRemovedCallback(nullptr);
        usb->DisconnectDevice();
    }

    PtyPair pty;
    Ser2net server{pty};
    NetworkPortsSetting setting{server.url() + "#bench"};

    std::shared_ptr<Platform::DeviceInformation> listed() {
        auto map = await(usb->GetDeviceList());
        return map->TryLookup(u"Port: " + server.id()).value_or(nullptr);
    }
};

TEST_F(NetworkPort, IsListedUnderItsUrlAndConnectsAt115200) {
    auto record = listed();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Id(), server.id());
    EXPECT_EQ(record->Name(), u"bench");
    const Result answer = connect(record);
    EXPECT_EQ(answer.Status, Status::Success) << narrow(answer.Payload);
    const auto t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_TRUE(inspect.device()->IsDataTerminalReadyEnabled());
    // A second instance finds the port held, as a local port held by another app.
    auto other = USB::Create();
    const Result refused = await(other->ConnectToDevice(record));
    EXPECT_EQ(refused.Status, Status::Error);
    EXPECT_EQ(refused.Payload, u"Unknown error, possibly opened by another app : " + server.id());
}

TEST_F(NetworkPort, TextCrossesBothWaysWithLinesOnTheUserInterfaceThread) {
    auto record = listed();
    ASSERT_NE(record, nullptr);
    LineRecorder lines;
    usb->RegisterReadCallback(lines.callback());
    ASSERT_EQ(connect(record).Status, Status::Success);

    // Every character U+0001 to U+00FF but the line feed, out as UTF-8 through Write.
    std::u16string text;
    for (char16_t c = 1; c <= 0xFF; ++c) {
        if (c != u'\n') {
            text.push_back(c);
        }
    }
    const Result written = await(usb->Write(text));
    ASSERT_EQ(written.Status, Status::Success) << narrow(written.Payload);
    std::string utf8;
    for (char16_t c : text) {
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    utf8.push_back('\n');
    EXPECT_EQ(pty.read(utf8.size()), utf8);

    // Every byte 0x00 to 0xFF but the line ends, in through the read loop, each a character.
    std::string bytes;
    std::u16string expected;
    for (int b = 0; b <= 0xFF; ++b) {
        if (b != '\n' && b != '\r') {
            bytes.push_back(static_cast<char>(b));
            expected.push_back(static_cast<char16_t>(b));
        }
    }
    pty.write(bytes + "\nsecond\n");
    const auto received = lines.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], expected);
    EXPECT_EQ(received[1], u"second");
    for (const auto& thread : lines.threads()) {
        EXPECT_EQ(thread, ui.id());
    }
}

TEST_F(NetworkPort, StoppingTheServerCallsTheRemovalCallback) {
    auto record = listed();
    ASSERT_NE(record, nullptr);
    RemovalRecorder removals;
    usb->RegisterDeviceRemovedCallback(removals.callback());
    ASSERT_EQ(connect(record).Status, Status::Success);
    server.stop();
    ASSERT_TRUE(removals.wait_for(1));
    EXPECT_EQ(removals.threads().front(), ui.id());
    EXPECT_EQ(inspect.device(), nullptr) << "the component disconnected";
}

TEST_F(NetworkPort, AnUnservedPortIsNotListedAndRefused) {
    const std::string nobody = network_url(free_local_port());
    NetworkPortsSetting only(nobody);
    auto map = await(usb->GetDeviceList());
    EXPECT_FALSE(map->HasKey(u"Port: " + u16(nobody)));
    auto record = std::make_shared<Platform::DeviceInformation>(u16(nobody), u16(nobody),
                                                                Platform::DevicePropertyMap{});
    const Result answer = connect(record);
    EXPECT_EQ(answer.Status, Status::Error);
    EXPECT_EQ(answer.Payload, u"Unknown error, possibly opened by another app : " + u16(nobody));
}

TEST_F(NetworkPort, AListingBesideSilentServersCompletesByOneBoundAndConnects) {
    std::vector<std::unique_ptr<TelnetServer>> silent;
    std::string value = server.url() + "#bench";
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<TelnetServer>(TelnetServer::kind::silent));
        value += " " + silent.back()->url();
    }
    NetworkPortsSetting all(value);
    // One by one, each silent port would cost the listing 3.5 s; the wait allows half of that.
    auto listing = usb->GetDeviceList();
    ASSERT_TRUE(wait(
        listing, 8 * (Platform::network_connect_bound + Platform::network_negotiation_bound) / 2));
    const auto map = listing.get();
    EXPECT_EQ(map->Size(), 1u);
    const auto record = map->TryLookup(u"Port: " + server.id()).value_or(nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Name(), u"bench");
    for (const auto& s : silent) {
        EXPECT_TRUE(eventually([&] { return s->accepted() >= 1; }));
        EXPECT_EQ(s->accepted(), 1) << "one connection per listing: " << s->url();
    }
    const Result answer = connect(record);
    EXPECT_EQ(answer.Status, Status::Success) << narrow(answer.Payload);
}

}  // namespace
}  // namespace Corvane::Testing
