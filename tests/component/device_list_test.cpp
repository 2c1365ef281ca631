#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/component/lifecycle_fixture.h"

namespace Corvane::Testing {
namespace {

using Platform::SerialDevice;

std::u16string port_name_of(const std::u16string& id) {
    auto opened = await(SerialDevice::FromIdAsync(id));
    EXPECT_TRUE(opened);
    auto name = opened->PortName();
    opened->Close();
    return name;
}

TEST_F(Lifecycle, ListingWithNoPortAnswersAnEmptyMap) {
    auto map = await(usb->GetDeviceList());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Size(), 0u);
    EXPECT_TRUE(inspect.devices().empty());
}

TEST_F(Lifecycle, ListingKeysEachPortByItsPortNameInEnumerationOrder) {
    PtyPair a, b, c;
    const auto ida = u16(ports.add("a", a));
    const auto idb = u16(ports.add("b", b));
    const auto idc = u16(ports.add("c", c));
    auto map = await(usb->GetDeviceList());
    const auto entries = map->Entries();
    ASSERT_EQ(entries.size(), 3u);
    const std::u16string ids[] = {ida, idb, idc};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].first, u"Port: " + port_name_of(ids[i]));
        EXPECT_EQ(entries[i].second->Id(), ids[i]);
    }
    // The values are the very records that devices holds.
    const auto devices = inspect.devices();
    ASSERT_EQ(devices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i], entries[i].second);
    }
    // Every port was closed again: each can be opened now.
    for (const auto& id : ids) {
        EXPECT_TRUE(can_open(id));
    }
}

TEST_F(Lifecycle, APortHeldByAnotherOpenerIsListedInDevicesButNotInTheMap) {
    PtyPair free_pty, held_pty;
    const auto free_id = u16(ports.add("free", free_pty));
    const auto held_id = u16(ports.add("held", held_pty));
    auto holder = await(SerialDevice::FromIdAsync(held_id));
    ASSERT_TRUE(holder);

    auto map = await(usb->GetDeviceList());
    const auto entries = map->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second->Id(), free_id);
    const auto devices = inspect.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1]->Id(), held_id);
    holder->Close();
}

TEST_F(Lifecycle, TwoPortsWithTheSamePortNameFailTheListingAndBothAreClosed) {
    PtyPair one, two, three;
    const auto first = u16(ports.add("first", one));
    const auto second = u16(ports.add("second", two));
    ports.add("third", three);
    // Distinct devices on Linux never share a device node, so the hook makes them report one.
    SetValueHook([](Faults::Value what, std::u16string& value) {
        if (what == Faults::Value::PortName) {
            value = u"/dev/ttyUSB0";
        }
    });
    auto listing = usb->GetDeviceList();
    ASSERT_TRUE(wait(listing));
    SetValueHook(nullptr);
    EXPECT_EQ(listing.status(), Platform::AsyncStatus::Error);
    EXPECT_THROW(listing.get(), Platform::hresult_error);
    // devices holds the devices up to and including the second of the two.
    const auto devices = inspect.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->Id(), first);
    EXPECT_EQ(devices[1]->Id(), second);
    EXPECT_TRUE(can_open(first));
    EXPECT_TRUE(can_open(second));
}

TEST_F(Lifecycle, AnEmptyPortNameGivesTheBareKey) {
    PtyPair pty;
    ports.add("a", pty);
    SetValueHook([](Faults::Value, std::u16string& value) { value.clear(); });
    auto map = await(usb->GetDeviceList());
    SetValueHook(nullptr);
    ASSERT_EQ(map->Size(), 1u);
    EXPECT_EQ(map->Entries()[0].first, u"Port: ");
}

TEST_F(Lifecycle, EachListingAnswersAMapOfItsOwn) {
    PtyPair pty;
    ports.add("a", pty);
    auto one = await(usb->GetDeviceList());
    auto two = await(usb->GetDeviceList());
    ASSERT_NE(one, two);
    one->Clear();
    EXPECT_EQ(two->Size(), 1u);
    EXPECT_EQ(inspect.devices().size(), 1u);
}

TEST_F(Lifecycle, AValueOfTheMapConnects) {
    PtyPair pty;
    ports.add("a", pty);
    auto map = await(usb->GetDeviceList());
    ASSERT_EQ(map->Size(), 1u);
    const auto record = map->Entries()[0].second;
    EXPECT_EQ(connect(record), (Result{Status::Success, u"Connected"}));
    EXPECT_EQ(inspect.deviceInformation(), record);
}

// A listing started on the user-interface thread names its ports away from that thread (it is
// never held up by device calls, nor asked to run a step per port) and still completes there,
// with its map or with its failure.
TEST_F(Lifecycle, AListingStartedOnTheUiThreadOpensItsPortsElsewhereAndCompletesThere) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < 5; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ports.add("p" + std::to_string(i), *ptys.back());
    }
    const struct {
        const char* what;
        bool same_port_name;
        Platform::AsyncStatus expected;
    } cases[] = {
        {"every port listed", false, Platform::AsyncStatus::Completed},
        {"two ports report one name", true, Platform::AsyncStatus::Error},
    };
    for (const auto& c : cases) {
        std::atomic<int> named_on_ui{0};
        std::atomic<int> named{0};
        SetValueHook([&](Faults::Value what, std::u16string& value) {
            if (what == Faults::Value::PortName) {
                ++named;
                named_on_ui += ui.is_current() ? 1 : 0;
                if (c.same_port_name) {
                    value = u"/dev/ttyUSB0";
                }
            }
        });
        std::promise<bool> completed_on_ui;
        auto listing = ui.run([&] {
            auto operation = usb->GetDeviceList();
            operation.on_completed([&] { completed_on_ui.set_value(ui.is_current()); });
            return operation;
        });
        auto done = completed_on_ui.get_future();
        ASSERT_EQ(done.wait_for(deadline), std::future_status::ready) << c.what;
        EXPECT_TRUE(done.get()) << c.what;
        EXPECT_EQ(listing.status(), c.expected) << c.what;
        SetValueHook(nullptr);
        EXPECT_EQ(named.load(), c.same_port_name ? 2 : 5) << c.what;
        EXPECT_EQ(named_on_ui.load(), 0) << c.what;
    }
    // Every port was closed again.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(can_open(u16(ports.entry_path("p" + std::to_string(i)))));
    }
}

TEST_F(Lifecycle, OverlappingListingsLeaveDevicesWhole) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < 4; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ports.add("p" + std::to_string(i), *ptys.back());
    }
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                // Overlapping listings contend for the same ports, so maps may miss some; what
                // matters here is that every listing ends and devices stays a valid list.
                auto listing = usb->GetDeviceList();
                if (!wait(listing) || listing.status() != Platform::AsyncStatus::Completed) {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    auto map = await(usb->GetDeviceList());
    EXPECT_EQ(map->Size(), 4u);
    EXPECT_EQ(inspect.devices().size(), 4u);
}

// Listings that overlap on one instance keep to their own records: each answer holds ports of the
// folder once each, in the order of enumeration, under their own port names, and the stored list
// is one listing's whole enumeration at every moment, never the records of two listings mixed.
TEST_F(Lifecycle, OverlappingListingsEachAnswerAndStoreOneWholeEnumeration) {
    constexpr std::size_t port_count = 6;
    constexpr std::size_t listing_count = 24;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::u16string> ids;
    std::map<std::u16string, std::u16string> key_of;
    for (std::size_t i = 0; i < port_count; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ids.push_back(u16(ports.add("p" + std::to_string(i), *ptys.back())));
        key_of[ids.back()] = u"Port: " + u16(ptys.back()->slave_path());
    }
    const auto whole = [&](const std::vector<std::shared_ptr<Platform::DeviceInformation>>& list) {
        if (list.size() != port_count) {
            return false;
        }
        for (std::size_t i = 0; i < port_count; ++i) {
            if (!list[i] || list[i]->Id() != ids[i]) {
                return false;
            }
        }
        return true;
    };

    // The stored list, looked at over and over while the listings run: empty before the first
    // listing has stored its records, whole after.
    std::atomic<bool> listing{true};
    std::atomic<int> looks{0};
    std::atomic<int> torn{0};
    std::thread watcher([&] {
        while (listing.load()) {
            const auto now = inspect.devices();
            ++looks;
            if (!now.empty() && !whole(now)) {
                ++torn;
            }
        }
    });
    // The listings start once the watcher is looking.
    while (looks.load() == 0) {
        std::this_thread::yield();
    }
    std::vector<Platform::async_operation<std::shared_ptr<DeviceMap>>> listings;
    for (std::size_t k = 0; k < listing_count; ++k) {
        listings.push_back(usb->GetDeviceList());
    }
    std::vector<std::shared_ptr<DeviceMap>> answers;
    for (const auto& l : listings) {
        answers.push_back(await(l));
    }
    listing.store(false);
    watcher.join();
    EXPECT_EQ(torn.load(), 0) << "the stored list was seen part-filled or mixed";

    // Two listings open the same port at once only one at a time, so an answer may lack a port
    // another listing held at that moment; what it holds is whole and in order.
    std::map<const Platform::DeviceInformation*, std::size_t> answer_of;
    for (std::size_t k = 0; k < answers.size(); ++k) {
        ASSERT_TRUE(answers[k]);
        std::size_t next = 0;
        for (const auto& [key, record] : answers[k]->Entries()) {
            ASSERT_TRUE(record);
            const auto at =
                std::find(ids.begin() + static_cast<std::ptrdiff_t>(next), ids.end(), record->Id());
            ASSERT_NE(at, ids.end()) << "answer " << k << " is out of order or holds a port twice";
            next = static_cast<std::size_t>(at - ids.begin()) + 1;
            EXPECT_EQ(key, key_of[record->Id()]);
            answer_of[record.get()] = k;
        }
    }
    // The stored list is the whole enumeration of one listing: its records that an answer holds
    // all belong to that one answer.
    const auto stored = inspect.devices();
    ASSERT_TRUE(whole(stored)) << "the stored list holds " << stored.size() << " records";
    std::set<std::size_t> sources;
    for (const auto& record : stored) {
        if (const auto found = answer_of.find(record.get()); found != answer_of.end()) {
            sources.insert(found->second);
        }
    }
    EXPECT_LE(sources.size(), 1u) << "the stored list mixes the records of several listings";
    for (const auto& id : ids) {
        EXPECT_TRUE(can_open(id));
    }
}

}  // namespace
}  // namespace Corvane::Testing
