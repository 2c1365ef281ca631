/* String handles, exported by the platform library (libcorvane-platform).
 *
 * An HSTRING is an immutable, length-counted UTF-16 string; it may hold U+0000, and its buffer
 * is always followed by one U+0000 that the length does not count. A null handle is the empty
 * string: every function accepts it, and an empty string is always answered as null.
 *
 * Two kinds of handle exist. WindowsCreateString copies the characters into a new, counted
 * string; WindowsDuplicateString adds a reference to it, and every handle from either must be
 * given to WindowsDeleteString once. WindowsCreateStringReference makes a handle over the
 * caller's own characters, stored in the caller's HSTRING_HEADER, without copying: it is valid
 * while the characters and the header are, deleting it does nothing, and duplicating it makes a
 * counted copy. Corvane hands a read callback its line as such a reference handle.
 */
#ifndef CORVANE_STRINGS_H
#define CORVANE_STRINGS_H

#include "corvane/base.h"

CORVANE_EXTERN_C_BEGIN

/// Makes a new string from `length` characters at `sourceString` (which need not end in
/// U+0000). Answers S_OK and null for length 0. E_INVALIDARG when `string` is null, E_POINTER
/// when `sourceString` is null and `length` is not 0, E_OUTOFMEMORY.
CORVANE_PUBLIC HRESULT WindowsCreateString(const char16_t* sourceString, uint32_t length,
                                           HSTRING* string);

/// Makes a reference handle over `length` characters at `sourceString`, which must be followed
/// by U+0000 (sourceString[length] == 0), inside the caller's `header`. E_INVALIDARG when
/// `header` or `string` is null or the characters are not so terminated; E_POINTER when
/// `sourceString` is null and `length` is not 0.
CORVANE_PUBLIC HRESULT WindowsCreateStringReference(const char16_t* sourceString, uint32_t length,
                                                    HSTRING_HEADER* header, HSTRING* string);

/// Drops one reference of a counted string; does nothing for null or a reference handle.
/// Answers S_OK.
CORVANE_PUBLIC HRESULT WindowsDeleteString(HSTRING string);

/// A new handle for the same text: the same counted string with one more reference, or a counted
/// copy of a reference handle. E_INVALIDARG when `newString` is null, E_OUTOFMEMORY.
CORVANE_PUBLIC HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString);

/// The characters, followed by U+0000, and (when `length` is not null) their count. Never null:
/// the empty string answers a buffer holding only U+0000.
CORVANE_PUBLIC const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length);

/// The number of characters (U+0000 inside the string counts as one).
CORVANE_PUBLIC uint32_t WindowsGetStringLen(HSTRING string);

CORVANE_EXTERN_C_END

#endif /* CORVANE_STRINGS_H */
