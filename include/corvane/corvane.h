/* Corvane's binary interface for hosts: everything a host in C or C++ needs, in one header.
 * See the headers it includes for each part. Plain C11; also compiles as C++.
 *
 * Libraries. A host links the platform library, libcorvane-platform (string handles, the main
 * view, failure messages, memory), and loads the component library, libcorvane, by name with
 * dlopen, finding DllGetActivationFactory with dlsym. Activating "Corvane.USB" answers the
 * factory; its IActivationFactory makes independent instances, its Corvane_IUSBStatic answers
 * the shared one, Current.
 *
 * Calls. Every slot returns an HRESULT and writes its answer through the caller's pointer. The
 * location is cleared first, and a null location is allowed: the member still runs and its
 * answer is dropped. Interface pointers answered carry one counted reference, which the caller
 * releases; string handles answered are new, and the caller deletes them. Arguments are
 * borrowed for the call; the component takes references of its own to what it keeps.
 *
 * Failures. A failure is a negative HRESULT; its English message is recorded as the calling
 * thread's last failure and read with CorvaneGetLastError (corvane/errors.h). QueryInterface's
 * E_NOINTERFACE is the one failure recorded without a message: it answers a question. An
 * asynchronous operation that fails reports its code through IAsyncInfo get_ErrorCode; its
 * GetResults answers the code and records the message, so a host reads it with GetResults
 * followed by CorvaneGetLastError. Members that catch their own failures (RegisterReadCallback,
 * ConnectToDevice, DisconnectDevice) answer S_OK with a Result of Status Error and the message as
 * Payload.
 *
 * Threads. Every object may be called from any thread: each answers IAgileObject. None answers
 * IMarshal: this platform has no apartments and no proxies, so there is nothing to marshal and
 * no free-threaded marshaller to stand behind it. Read and removal callbacks run on the main
 * view's user-interface thread (corvane/main_view.h); completion handlers run on the thread that
 * finishes the operation (the main view's thread for an operation started there while it is open,
 * else one of the component's worker threads; never the thread that waits on the devices' input
 * and output), or inside put_Completed or Cancel on the caller's thread. The component may
 * release a host object it holds on any thread.
 *
 * Host objects. Callbacks and completion handlers must answer QueryInterface for their own
 * identifier (and IUnknown); an object that does not is refused with E_NOINTERFACE. A host's
 * failure code from a read callback ends the delivery of lines until the next connection; the
 * answers of removal callbacks and completion handlers are ignored.
 *
 * Reference counts. Releasing an object more often than it was referenced is a host error that
 * cannot be detected in general: the object is destroyed when its count reaches zero, and a call
 * through the stale pointer reads freed memory. What is checked: the factory and the shared
 * instance (Current) live as long as the process, and their counts never fall below one, so
 * surplus Releases on them are harmless; a Release that finds a count of zero leaves it there
 * instead of wrapping it round, which helps only while the freed memory is not reused. An
 * instance from ActivateInstance is destroyed when its last reference goes (the host's, or that
 * of work still running for it), and disconnects its device then.
 *
 * Identifiers. Corvane.IUSBClass 9a9c6140-bec2-4181-b703-19466ff9fc4b, Corvane.IUSBStatic
 * 9f34c1f7-a145-435d-b860-99cc56228c92, Corvane.ReadCallback
 * b8989319-2ae8-4877-81cf-43a639ba616e, Corvane.DeviceRemovedCallback
 * 026dfea7-203b-47a7-857a-f8e3ae57a7f5, and the platform's IDeviceInformation
 * 52ed6a40-5c19-407c-b532-c5b513965da4 (its slots are this platform's own). The root interfaces
 * and IAsyncInfo keep their customary identifiers. Parameterized instantiations derive theirs
 * from their type signatures (corvane/foundation.h); for IAsyncOperation<Corvane.Result> the
 * signature is pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};
 * struct(Corvane.Result;enum(Corvane.Status;i4);string)).
 */
#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include "corvane/base.h"
#include "corvane/errors.h"
#include "corvane/foundation.h"
#include "corvane/main_view.h"
#include "corvane/port_survey.h"
#include "corvane/strings.h"
#include "corvane/usb.h"

#endif /* CORVANE_CORVANE_H */
