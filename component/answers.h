#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "component/result.h"

// Every text the component answers with, and the status that goes with it. Hosts and tests match
// on these texts character for character, so their exact wording is part of the interface as much
// as a member's name is: none of them may be reworded, translated or corrected, and "Device has
// been disconnencted" keeps its misspelling, which is what hosts have always received.
namespace Corvane::Answers {

/// ConnectToDevice: the device was opened and set up.
inline Result connected() {
    return {Status::Success, u"Connected"};
}

/// ConnectToDevice: the instance has a device open already (also when the request names it).
inline Result other_device_is_open() {
    return {Status::Error, u"Other device is open."};
}

/// ConnectToDevice: the platform did not open the device, and the user denied access to it.
inline Result blocked_by_user(std::u16string_view id) {
    return {Status::Error, u"Access to the device was blocked by the user : " + std::u16string(id)};
}

/// ConnectToDevice: the platform did not open the device, and the system denied access to it.
inline Result blocked_by_system(std::u16string_view id) {
    return {Status::Error,
            u"Access to the device was blocked by the system : " + std::u16string(id)};
}

/// ConnectToDevice: the platform did not open the device, with access allowed or unknown.
inline Result unknown_refusal(std::u16string_view id) {
    return {Status::Error,
            u"Unknown error, possibly opened by another app : " + std::u16string(id)};
}

/// DisconnectDevice: the connection was torn down.
inline Result disconnected() {
    return {Status::Success, u"Device has been disconnencted"};
}

/// DisconnectDevice: there was no device to disconnect.
inline Result was_not_connected() {
    return {Status::Error, u"Device was not connected"};
}

/// Write: there is no device to write to.
inline Result not_connected() {
    return {Status::Error, u"Device is not connected"};
}

/// Write: the line of `count` UTF-16 code units was stored.
inline Result bytes_written(std::size_t count) {
    // Made in one allocation: every successful write answers one of these.
    constexpr std::u16string_view tail = u" bytes written";
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    Result answer{Status::Success, {}};
    answer.Payload.reserve(static_cast<std::size_t>(end - digits) + tail.size());
    answer.Payload.append(digits, end);
    answer.Payload.append(tail);
    return answer;
}

/// RegisterReadCallback: the callback was stored.
inline Result registered() {
    return {Status::Success, u"Registered"};
}

/// RemoveReadCallback: no read callback is registered any more.
inline Result read_callback_removed() {
    return {Status::Success, u"Read callback was removed"};
}

/// GetDeviceList: the key under which a device of the listing is found.
inline std::u16string device_key(std::u16string_view port_name) {
    return u"Port: " + std::u16string(port_name);
}

// Messages of failures the component raises itself. They reach the host as an answer's payload
// (ConnectToDevice, DisconnectDevice) or as the message of an operation's error (Write).

/// ConnectToDevice was passed no record.
inline constexpr char16_t null_record[] = u"The device record is null";
/// DisconnectDevice found a device but no reader over it.
inline constexpr char16_t no_reader[] = u"The connection has no reader";
/// DisconnectDevice found a device but no removal watcher.
inline constexpr char16_t no_device_watcher[] = u"The connection has no device watcher";
/// Write found a device but its writer closed by a disconnection.
inline constexpr char16_t writer_closed[] = u"The device's writer is closed";

}  // namespace Corvane::Answers
