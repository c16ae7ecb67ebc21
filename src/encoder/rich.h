// The types written as JSON-like values in their place (see vorn.pure.rich):
// NamedTuples and dataclasses as dicts of their fields, Enum members as
// their values, datetimes, UUIDs, Decimals and bytes as text, sets as lists
// and numpy scalars as their item(). The check pass asks here before it
// hands a value to `default`. Each conversion calls Python (the base class's
// isoformat or __str__, binascii, dataclasses.fields), so the value converted
// is held by its node meanwhile.
#pragma once

#include <Python.h>

#include <cstdint>

#include "foundation/owned.h"

namespace vorn {

enum class Conversion : uint8_t { none, converted, failed };

// 1 when `type` (a tuple subclass, borrowed) is a NamedTuple: its class has a
// `_fields` tuple. 0 if not, -1 with an exception pending.
int is_named_tuple(PyTypeObject* type) noexcept;

// `converted` when `out` holds the value to write in place of `obj`
// (borrowed, of none of the JSON-like types nor their subclasses but for a
// NamedTuple); `none` when obj is of none of the converted types; `failed`
// with an exception pending.
Conversion convert_rich(PyObject* obj, Owned& out) noexcept;

// `module.qualname` of `type`, or the qualname alone for a builtin; null with
// an exception pending.
Owned qualified_name(PyTypeObject* type) noexcept;

// The items of `iterable` in a new list, read through its iterator alone:
// list() would first size the list by the iterable's own account of its
// length (a subclass's __len__ may claim 2**31 items for two). Null with the
// exception pending.
Owned items_of(PyObject* iterable) noexcept;

}  // namespace vorn
