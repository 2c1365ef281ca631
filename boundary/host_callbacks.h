#pragma once

// The component's callables for the host's callback objects: each holds a counted reference to
// the host's object for as long as the component keeps the callable, and calls the object's
// Invoke (slot 3) on the thread that calls it.

#include "component/callbacks.h"
#include "corvane/usb.h"

namespace Corvane::Boundary {

/// A read callback that hands each line to the host object as a reference string handle over
/// the component's own text, valid until Invoke returns. An empty callable for null. Throws
/// hresult_error (E_NOINTERFACE) for an object that does not answer Corvane.ReadCallback. A
/// failure code from Invoke is raised as an hresult_error of that code.
ReadCallback read_callback_of(Corvane_ReadCallback* host);

/// The batch shape of a read callback, for a host object that answers Corvane.ReadLinesCallback:
/// hands each delivery's lines to it in one call, as one reference string handle over their
/// text, each line followed by a line feed, with their count. An empty callable for null and for
/// an object that does not answer that identifier (read_callback_of then decides). A failure
/// code from Invoke is raised as an hresult_error of that code.
ReadLinesCallback read_lines_callback_of(Corvane_ReadCallback* host);

/// A removal callback over the host object, as read_callback_of.
DeviceRemovedCallback device_removed_callback_of(Corvane_DeviceRemovedCallback* host);

}  // namespace Corvane::Boundary
