// Qt's QSerialPort in the comparison, used the way its users receive lines: a QCoreApplication
// event loop, the readyRead signal, and canReadLine/readLine for each line; writes are
// QSerialPort::write calls, which Qt buffers and sends as the port becomes writable.

#include <QCoreApplication>
#include <QSerialPort>
#include <QTimer>
#include <cstring>

#include "consumer.h"

namespace {

using namespace Corvane::Compare;

/// The port open in raw mode at 115200 baud, as the other consumers open it. The port's
/// modem lines are left alone: a pseudo-terminal has none.
class Port {
  public:
    explicit Port(const std::string& path) {
        port_.setPortName(QString::fromStdString(path));
        if (!port_.open(QIODevice::ReadWrite)) {
            throw std::runtime_error("open: " + port_.errorString().toStdString());
        }
        port_.setBaudRate(QSerialPort::Baud115200);
        port_.setDataBits(QSerialPort::Data8);
        port_.setParity(QSerialPort::NoParity);
        port_.setStopBits(QSerialPort::OneStop);
        port_.setFlowControl(QSerialPort::NoFlowControl);
        port_.clear(QSerialPort::Input);
    }
    QSerialPort& get() { return port_; }

  private:
    QSerialPort port_;
};

/// Ends the event loop at the cap, whatever the figure has reached.
void quit_at(QCoreApplication& app, const Arguments& a, std::size_t cap_index) {
    QTimer::singleShot(static_cast<int>(a.numbers.at(cap_index) * 1000), &app,
                       &QCoreApplication::quit);
}

int argc_for_qt = 1;
char qt_name[] = "qt_consumer";
char* argv_for_qt[] = {qt_name, nullptr};

void lines(const Arguments& a) {
    QCoreApplication app(argc_for_qt, argv_for_qt);
    Port port(a.port);
    LineTally tally(static_cast<std::size_t>(a.count(0)), a.count(1));
    QSerialPort& serial = port.get();
    QObject::connect(&serial, &QSerialPort::readyRead, [&] {
        while (!tally.done() && serial.canReadLine()) {
            tally.add(static_cast<std::size_t>(serial.readLine().size()));
            if (tally.done()) {
                app.quit();
            }
        }
    });
    ready_and_wait_for_go();
    quit_at(app, a, 2);
    app.exec();
    tally.print();
}

void echo(const Arguments& a) {
    QCoreApplication app(argc_for_qt, argv_for_qt);
    Port port(a.port);
    const long target = a.count(0);
    QSerialPort& serial = port.get();
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(target));
    long bad = 0;
    Clock::time_point sent;
    const auto send = [&] {
        sent = Clock::now();
        serial.write(echo_line, static_cast<qint64>(echo_line_length));
    };
    QObject::connect(&serial, &QSerialPort::readyRead, [&] {
        while (serial.canReadLine()) {
            const QByteArray line = serial.readLine();
            latencies.push_back(seconds_since(sent) * 1e6);
            bad += line != QByteArray(echo_line);
            if (static_cast<long>(latencies.size()) == target) {
                app.quit();
                return;
            }
            send();
        }
    });
    ready_and_wait_for_go();
    quit_at(app, a, 1);
    send();
    app.exec();
    print_echo_result(latencies, target, bad);
}

// Writes `count` lines keeping up to `window` of them not yet sent by Qt; with a window of 1 each
// line is sent before the next is written.
void write(const Arguments& a) {
    QCoreApplication app(argc_for_qt, argv_for_qt);
    Port port(a.port);
    const long target = a.count(0);
    const long window = std::max(1L, a.count(1));
    QSerialPort& serial = port.get();
    long issued = 0;
    long sent_lines = 0;
    qint64 sent_bytes = 0;
    const auto top_up = [&] {
        while (issued < target && issued - sent_lines < window) {
            serial.write(echo_line, static_cast<qint64>(echo_line_length));
            ++issued;
        }
    };
    QObject::connect(&serial, &QSerialPort::bytesWritten, [&](qint64 n) {
        sent_bytes += n;
        sent_lines = static_cast<long>(sent_bytes / static_cast<qint64>(echo_line_length));
        if (sent_lines == target) {
            app.quit();
            return;
        }
        top_up();
    });
    ready_and_wait_for_go();
    quit_at(app, a, 2);
    const auto start = Clock::now();
    top_up();
    app.exec();
    Result()
        .set("lines", static_cast<double>(sent_lines))
        .set("seconds", seconds_since(start))
        .set("capped", sent_lines < target)
        .print();
}

void idle(const Arguments& a) {
    QCoreApplication app(argc_for_qt, argv_for_qt);
    Port port(a.port);
    QSerialPort& serial = port.get();
    long received = 0;
    QObject::connect(&serial, &QSerialPort::readyRead, [&] {
        while (serial.canReadLine()) {
            serial.readLine();
            ++received;
        }
    });
    ready_and_wait_for_go();
    quit_at(app, a, 0);
    const Usage before = Usage::now();
    app.exec();
    print_idle_result(before, Usage::now(), received);
}

}  // namespace

// No listing: QSerialPortInfo finds the system's ports (through sysfs), never a folder of virtual
// ports. The many-devices figure is raw's and Corvane's.
int main(int argc, char** argv) {
    return Corvane::Compare::consumer_main(argc, argv, "qt",
                                           {lines, echo, write, idle, nullptr, nullptr});
}
