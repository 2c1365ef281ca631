#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "component/callbacks.h"
#include "component/result.h"
#include "platform/runtime/async_operation.h"
#include "platform/runtime/ordered_map.h"
#include "platform/runtime/task.h"

namespace Corvane {

namespace Platform {
class DataReader;
class DataWriter;
class DeviceInformation;
class DeviceInformationUpdate;
class DeviceWatcher;
class SerialDevice;
enum class UnicodeEncoding : std::int32_t;
}  // namespace Platform

namespace Testing {
struct UsbInspector;
}

/// The answer of a listing: display key ("Port: " + port name) to device record, in the order
/// of enumeration.
using DeviceMap =
    Platform::ordered_map<std::u16string, std::shared_ptr<Platform::DeviceInformation>>;

/// One serial connection and the host's callbacks for it. Instances live in shared_ptrs (make
/// them with std::make_shared or read Current): background work holds them weakly, so that an
/// instance the host lets go is reclaimed, and disconnects, even while its device is open.
class USB : public std::enable_shared_from_this<USB> {
  public:
    static constexpr std::uint32_t BaudRate = 115200;
    static constexpr bool IsDataTerminalReadyEnabled = true;
    /// UTF-8, the value of UnicodeEncoding::Utf8; used for the writer only.
    static constexpr std::int32_t Encoding = 0;

    /// The shared instance, created on the first read. Any thread.
    static std::shared_ptr<USB> Current();

    /// A new instance with no device and no callbacks, independent of Current. Opens nothing.
    /// The last reference may go on any thread: where that is the reactor's (a read loop letting
    /// go of an instance the host released meanwhile), the instance is destroyed on a worker
    /// instead, since its destruction disconnects and lets go of the host's callbacks.
    static std::shared_ptr<USB> Create();
    /// Disconnects, ignoring the answer.
    ~USB();
    USB(const USB&) = delete;
    USB& operator=(const USB&) = delete;

    /// Lists the serial devices that can be opened now. The operation ends in error when the
    /// platform fails or two devices report the same port name.
    Platform::async_operation<std::shared_ptr<DeviceMap>> GetDeviceList();

    /// Opens the device of the record at 115200 baud with DTR on and starts reading. Always
    /// completes with a Result: "Connected", or why not.
    Platform::async_operation<Result> ConnectToDevice(
        std::shared_ptr<Platform::DeviceInformation> deviceInfo);

    /// Sends data followed by a line feed. Completes with "Device is not connected" or
    /// "{n} bytes written"; ends in error when the device fails the store, or at once when the
    /// device is not taking data (the writer's bound is reached). `data` need only live until
    /// Write returns.
    Platform::async_operation<Result> Write(std::u16string_view data);

    /// Tears the connection down on the calling thread. Called on another thread than the
    /// user-interface thread, it answers only once a line being delivered to the read callback
    /// there has been handed over: no line of the connection reaches the host after the answer.
    Result DisconnectDevice();

    /// Stores the removal callback (an empty one clears it). No lock; a single atomic store.
    void RegisterDeviceRemovedCallback(DeviceRemovedCallback callback);

    /// Stores the read callback (an empty one clears it). Answers "Registered".
    Result RegisterReadCallback(ReadCallback callback);

    /// Stores a read callback that takes each delivery's lines in one call, in the place of the
    /// per-line one (an empty one clears it): whichever was registered last is the read
    /// callback, and RemoveReadCallback and every disconnection remove it alike. Answers
    /// "Registered".
    Result RegisterReadLinesCallback(ReadLinesCallback callback);

    /// Clears the read callback. Answers "Read callback was removed".
    Result RemoveReadCallback();

  private:
    USB();
    // Tests read the connection's fields through this peer.
    friend struct Testing::UsbInspector;

    // The registered read callback, in one of its two shapes (the other is empty).
    struct ReadCallbacks {
        ReadCallback each;
        ReadLinesCallback lines;
    };
    using ReadCallbackRef = std::shared_ptr<const ReadCallbacks>;
    using DeviceRemovedCallbackRef = std::shared_ptr<const DeviceRemovedCallback>;

    // One read loop's run signal and its hand-over to a removal (background_read.cpp).
    struct ReadLoop;

    Result storeReadCallback(ReadCallbacks callbacks);
    void removeReadCallback();
    // The teardown of DisconnectDevice, without its wait for a delivery: the removal handler and
    // the destructor use it, and neither may wait for the user-interface thread. The destructor
    // may run on that thread itself. The removal handler runs on a worker: the one that delivers
    // the watcher's notices one after another when the hand-over of the lines has ended by the
    // time it looks, else the one that the hand-over's end resumes it on; a wait there for a stuck
    // host would hold that worker, and in the first case every notice behind it.
    Result disconnect();
    // The teardown of a connection whose device went, unless the host has ended it (and perhaps
    // connected again) meanwhile.
    void disconnectRemoved(const std::shared_ptr<Platform::SerialDevice>& removed);
    void waitForDelivery();
    void backgroundRead(std::shared_ptr<Platform::DataReader> reader);
    // Holds its instance weakly, and strongly only while it splits a batch: an instance the host
    // lets go is reclaimed while the loop waits for bytes or for a delivery.
    static Platform::task<void> readLoop(std::weak_ptr<USB> instance,
                                         std::shared_ptr<ReadLoop> loop,
                                         std::shared_ptr<Platform::DataReader> reader);
    // Hands the lines to the read callback on the main view's thread, one call each, in order,
    // reading the callback for each (a batch callback takes the lines left in one call); stops
    // early once `running` is cleared, and delivers nothing once the instance is gone. Holds the
    // instance only while the handler runs.
    static Platform::async_operation<void> deliver(std::weak_ptr<USB> instance,
                                                   std::span<const std::u16string> lines,
                                                   const std::atomic<bool>& running);
    // The delivery itself, on the main view's thread: through deliver's handler, or called by a
    // read loop that runs there already. One lock for the batch; a line costs atomic loads.
    static void deliverBatch(const std::weak_ptr<USB>& instance,
                             std::span<const std::u16string> lines,
                             const std::atomic<bool>& running);
    void stopReadLoop();
    void endReadLoop(const std::shared_ptr<ReadLoop>& loop);
    // Whether this notice is the first of the device's removal: a device that goes is often
    // reported more than once (its hang-up, its node vanishing), and only the first notice
    // disconnects and tells the host.
    bool claimRemoval(const std::shared_ptr<Platform::SerialDevice>& removed);
    // For the removal of the connected device: asks the connection's read loop to deliver every
    // complete line in what its reader holds now, and then to end. Answers the operation that
    // completes once it has (completed already when nothing is left to deliver, or the host ended
    // the connection), or nothing when another notice of the same removal asked first.
    std::optional<Platform::async_operation<void>> handOverReceived(
        const std::shared_ptr<Platform::SerialDevice>& removed);
    Platform::task<std::shared_ptr<DeviceMap>> getDevices();
    Platform::task<Result> connectToDevice(std::shared_ptr<Platform::DeviceInformation> deviceInfo);
    // The rest of a Write whose store waits for the device: answers once the device took it.
    Platform::task<Result> finishWrite(Platform::async_operation<std::uint32_t> stored,
                                       std::size_t length);
    struct HeldBatch;
    // The task of a held batch: in the main view's next round it stores the batch, and it
    // answers its lines once the device took them.
    static Platform::task<void> sendHeld(std::weak_ptr<USB> instance,
                                         std::shared_ptr<HeldBatch> batch,
                                         Platform::sync_context view);
    // Stores the held batch of a writer about to close; its task answers it.
    void storeHeldBeforeClose(const std::shared_ptr<Platform::DataWriter>& writer);
    Platform::task<void> onDeviceRemovedAsync(
        std::shared_ptr<Platform::DeviceWatcher> sender,
        std::shared_ptr<Platform::DeviceInformationUpdate> deviceInformationUpdate);

    // Connecting, step by step (connection.cpp tells the order); the steps between the open and
    // the answer run under deviceLock. An attempt keeps what it has opened and made so far, to
    // give it back if it fails.
    struct ConnectionAttempt {
        std::shared_ptr<Platform::SerialDevice> device;
        std::shared_ptr<Platform::DataWriter> writer;
        std::shared_ptr<Platform::DataReader> reader;
    };
    Result setUpConnection(ConnectionAttempt& attempt,
                           const std::shared_ptr<Platform::DeviceInformation>& deviceInfo,
                           const std::u16string& id);
    static void configureLine(Platform::SerialDevice& opened);
    void watchForRemoval();
    void openStreams(ConnectionAttempt& attempt);
    void startReading();
    static Result refusal(const std::u16string& id);
    void giveBack(const ConnectionAttempt& attempt);

    // Locks, in the order they may be taken: singletonCreationLock alone; then, per instance,
    // deviceLock first, and under it readCallbackLock (under which only deliveryLock, a leaf) or
    // readLoopLock (a leaf, nothing is taken under it), or writeLock (a disconnection sends the
    // lines held back); devicesLock alone; writeLock alone or under deviceLock, a leaf; a read
    // loop's own lock alone (or under deviceLock). No lock is held across a co_await, and no host
    // code runs under any of them but deviceLock (see there).

    // A plain mutex: under it only the shared instance is constructed, and the constructor opens
    // nothing and calls nobody, so nothing can take it again. Being constexpr-constructed, it is
    // ready before any static initialiser of a host could read Current.
    static std::mutex singletonCreationLock;
    static std::atomic<std::shared_ptr<USB>*> usb;
    // How many instances were ever made. Nothing else shows it, and a test checks through it
    // that a race of first reads of Current constructs exactly one.
    static std::atomic<std::uint64_t> constructed;

    // Fields in the order of the design. Those that are read without deviceLock (device,
    // deviceInformation, the callbacks, backgroundReadStarted, dataWriter) are atomic.
    std::vector<std::shared_ptr<Platform::DeviceInformation>> devices;
    std::atomic<std::shared_ptr<Platform::SerialDevice>> device;
    std::atomic<std::shared_ptr<Platform::DeviceInformation>> deviceInformation;
    std::shared_ptr<Platform::DeviceWatcher> deviceWatcher;
    bool watcherStarted = false;
    // Guards connecting and disconnecting: a disconnection never sees a connection half set up.
    // Taken before every other lock of the instance and never under one of them. Recursive
    // because host code runs under it: DisconnectDevice lets the host's read callback go while
    // holding it, and that release (the last reference to a host object) may call the instance
    // again on this thread, DisconnectDevice included, which must not deadlock.
    std::recursive_mutex deviceLock;
    std::atomic<DeviceRemovedCallbackRef> deviceRemovedCallback;
    std::atomic<ReadCallbackRef> readCallback;
    // Counts the changes of readCallback, each made under readCallbackLock: a delivery reads the
    // callback once a batch and again only when this moved.
    std::atomic<std::uint64_t> readCallbackVersion{0};
    // Guards storing, clearing and reading readCallback for a delivery. Taken after deviceLock
    // (DisconnectDevice clears the callback holding it), never the other way. A plain mutex:
    // nothing but the atomic's own store or load runs under it; the callback is called, and a
    // replaced one let go, only after it is released, so host code never runs under it and can
    // neither take it again nor take deviceLock after it.
    std::mutex readCallbackLock;
    // The read callback calls running now (one at most: they run on the user-interface thread),
    // and that thread. Guarded by deliveryLock, a leaf taken under readCallbackLock when a call
    // begins, so that a disconnection that has removed the callback sees every call that had
    // taken it; DisconnectDevice waits on deliveryDone for them to end.
    std::mutex deliveryLock;
    std::condition_variable deliveryDone;
    int deliveriesRunning = 0;
    std::thread::id deliveringThread;
    std::atomic<bool> backgroundReadStarted{false};
    std::atomic<std::shared_ptr<Platform::DataWriter>> dataWriter;
    std::shared_ptr<Platform::DataReader> dataReader;

    // Guards devices against overlapping listings. Taken alone.
    std::mutex devicesLock;
    // The newest read loop, guarded by readLoopLock. Each loop has its own run signal, so that a
    // loop left over from an earlier connection never stops a newer one. readLoopLock may be
    // taken under deviceLock (starting and stopping the loop); nothing is taken under it.
    std::mutex readLoopLock;
    std::shared_ptr<ReadLoop> newestReadLoop;
    // The device whose removal a notice has claimed (held weakly: it only names the device).
    // Guarded by removalLock, a leaf taken alone.
    std::mutex removalLock;
    std::weak_ptr<Platform::SerialDevice> removalClaimed;
    // Makes each write's line and store one step, so that lines of concurrent writes each go
    // out whole, in the order of their stores. A leaf, taken alone or under deviceLock.
    std::mutex writeLock;
    // Lines written on the main view's thread while the host has not yet looked at the answer
    // of the line written before them wait in the writer's buffer (a held batch) and leave
    // together in one store, made by a task that the main view runs in its next round. Guarded
    // by writeLock.
    struct HeldBatch {
        std::shared_ptr<Platform::DataWriter> writer;
        std::vector<std::pair<Platform::async_operation<Result>, std::size_t>> answers;
        std::size_t text = 0;  // UTF-16 units of the held lines
        // The store a disconnection made of the batch before it closed the writer.
        std::optional<Platform::async_operation<std::uint32_t>> stored;
    };
    std::shared_ptr<HeldBatch> heldBatch;
    // The answer of the last line that went out at once on the main view's thread.
    std::weak_ptr<Platform::operation_state<Result>> lastWriteAnswer;
};

}  // namespace Corvane
