// A host of Corvane inside Qt's event loop: the main view's descriptor is watched by a
// QSocketNotifier on a QCoreApplication, and the component's operations report their end to the
// loop instead of being waited on. The program lists the ports, connects to the first one, sends
// a line, prints the first line that comes back, disconnects and quits.
//
//   example_qt_host [LINE]
//
// The main view's descriptor is readable while work is queued for the view (the read and removal
// callbacks, and the component's own continuations); the notifier then runs that work with
// process_queued, on the loop's thread. An operation's completion handler runs on whichever
// thread finishes the operation, so it only posts the next step to the loop
// (QMetaObject::invokeMethod with a queued connection).

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <corvane/corvane.hpp>

namespace {

// Runs `step` on the loop's thread, from any thread.
void post(QCoreApplication& app, std::function<void()> step) {
    QMetaObject::invokeMethod(&app, std::move(step), Qt::QueuedConnection);
}

class host {
  public:
    host(QCoreApplication& app, corvane::usb usb, std::string line)
        : app_(app), usb_(std::move(usb)), line_(std::move(line)) {}

    void start() {
        listing_ = usb_.get_device_list();
        listing_.on_completed([this](AsyncStatus) { post(app_, [this] { listed(); }); });
    }

  private:
    void listed() {
        const corvane::device_map devices = listing_.get();
        std::printf("qt example: %u serial port(s)\n", devices.size());
        const auto entries = devices.entries();
        if (entries.empty()) {
            std::fprintf(stderr, "qt example: no port\n");
            app_.exit(4);
            return;
        }
        // Registered before each connection: a disconnection removes the read callback.
        usb_.register_read_callback([this](std::u16string_view line) { received(line); });
        usb_.register_device_removed_callback([this] {
            std::printf("qt example: the device was removed\n");
            app_.exit(3);
        });
        pending_ = usb_.connect(entries.front().second);
        then([this] { connected(); });
    }

    void connected() {
        if (!take("connect")) {
            app_.exit(1);
            return;
        }
        pending_ = usb_.write(line_);
        then([this] {
            if (!take("write")) {
                app_.exit(1);
            }
            // The reply comes to the read callback.
        });
    }

    // The read callback: runs on the loop's thread, from the notifier.
    void received(std::u16string_view line) {
        std::printf("qt example: received \"%s\"\n", corvane::received_bytes(line).c_str());
        if (!replied_) {
            replied_ = true;
            // After this callback has returned.
            post(app_, [this] {
                const corvane::result disconnected = usb_.disconnect();
                std::printf("qt example: disconnect: %s\n", disconnected.message().c_str());
                app_.exit(disconnected.succeeded() ? 0 : 1);
            });
        }
    }

    // Has `next` run on the loop's thread once the operation in pending_ has finished.
    void then(std::function<void()> next) {
        pending_.on_completed(
            [this, next = std::move(next)](AsyncStatus) mutable { post(app_, std::move(next)); });
    }

    // Prints the Result of the finished operation in pending_; answers its success.
    bool take(const char* what) {
        const corvane::result answered = pending_.get();
        std::printf("qt example: %s: %s\n", what, answered.message().c_str());
        return answered.succeeded();
    }

    QCoreApplication& app_;
    corvane::usb usb_;
    std::string line_;
    corvane::async_operation<IAsyncOperation_IMap_String_DeviceInformation> listing_;
    corvane::async_operation<IAsyncOperation_Corvane_Result> pending_;
    bool replied_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        corvane::component_library library;
        // The loop's thread is the main view's thread.
        corvane::main_view view;
        QSocketNotifier notifier(view.wait_handle(), QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated,
                         [&view] { view.process_queued(); });

        host example(app, corvane::usb::current(library), argc > 1 ? argv[1] : "ping");
        QTimer::singleShot(10000, &app, [&app] {
            std::fprintf(stderr, "qt example: no reply within 10 s\n");
            app.exit(1);
        });
        // The first step runs in the loop, as every later one does.
        post(app, [&example] { example.start(); });
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qt example: %s\n", e.what());
        return 1;
    }
}
