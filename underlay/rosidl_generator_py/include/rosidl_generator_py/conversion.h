// Helpers of the generated conversions between Python messages and the C message structs.
// Include first: Python.h must precede the system headers.
//
// Values are checked again on the way into C, with the errors the setters raise: a
// message's slots can be written without going through its setters.
#ifndef ROSIDL_GENERATOR_PY__CONVERSION_H_
#define ROSIDL_GENERATOR_PY__CONVERSION_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <float.h>
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

// The class `cls` of module `module`, as a new reference.
static inline PyObject * rosidl_py_class(const char * module, const char * cls)
{
  // An already imported module comes from the interpreter's cache, so repeated calls cost a lookup
  // rather than a new import.
  PyObject * m = PyImport_ImportModule(module);
  if (m == NULL) {
    return NULL;
  }
  PyObject * c = PyObject_GetAttrString(m, cls);
  // The module reference is dropped on both outcomes. If the attribute is missing, `c` is NULL and
  // the exception is left set for the caller.
  Py_DECREF(m);
  return c;
}

// True for an instance of the class or of a subclass. On false a Python exception is always
// pending, either the TypeError below or the one from the failed import or lookup.
static inline bool rosidl_py_check_class(PyObject * obj, const char * module, const char * cls)
{
  PyObject * c = rosidl_py_class(module, cls);
  if (c == NULL) {
    return false;
  }
  // The result has three values: 1 for a match, 0 for none and -1 when the check itself raised, in
  // which case that exception is kept.
  const int is = PyObject_IsInstance(obj, c);
  Py_DECREF(c);
  if (is < 0) {
    return false;
  }
  if (is == 0) {
    PyErr_Format(PyExc_TypeError, "expected a message of type '%s', got '%s'", cls,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  return true;
}

// A default-constructed message of the class, as a new reference.
static inline PyObject * rosidl_py_new_message(const char * module, const char * cls)
{
  PyObject * c = rosidl_py_class(module, cls);
  if (c == NULL) {
    return NULL;
  }
  PyObject * msg = PyObject_CallObject(c, NULL);
  Py_DECREF(c);
  return msg;
}

// Sets a field through its setter; takes over the reference to `value`.
static inline bool rosidl_py_set_field(PyObject * msg, const char * field, PyObject * value)
{
  // Accepting NULL lets a caller pass the result of a conversion straight in; the exception of the
  // failed conversion stays pending.
  if (value == NULL) {
    return false;
  }
  // PyObject_SetAttrString takes its own reference, so ours is released whether or not the setter
  // raised.
  const int rc = PyObject_SetAttrString(msg, field, value);
  Py_DECREF(value);
  return rc == 0;
}

// Only True and False pass; an int such as 1 is rejected. On failure `*out` is left untouched, as
// in the scalar conversions below.
static inline bool rosidl_py_to_bool(PyObject * v, const char * field, bool * out)
{
  if (!PyBool_Check(v)) {
    PyErr_Format(PyExc_TypeError, "The '%s' field must be of type 'bool'", field);
    return false;
  }
  *out = (v == Py_True);
  return true;
}

// Accepts an int within [lo, hi]. bool is a subclass of int, so True passes as 1.
static inline bool rosidl_py_to_signed(PyObject * v, const char * field, long long lo, long long hi,
                                       long long * out)
{
  if (!PyLong_Check(v)) {
    PyErr_Format(PyExc_TypeError, "The '%s' field must be of type 'int'", field);
    return false;
  }
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  // -1 is also a valid value, so it counts as an error only with an exception pending. Overflow
  // sets no exception and is caught by the range test below.
  if (x == -1 && PyErr_Occurred()) {
    return false;
  }
  // With the int8 range, 300 fails on x > hi. 2**70 does not fit a long long, so `overflow` is 1
  // and x is -1, which the bounds alone would let through.
  if (overflow != 0 || x < lo || x > hi) {
    PyErr_Format(PyExc_ValueError, "The '%s' field must be an integer in [%lld, %lld]", field, lo,
                 hi);
    return false;
  }
  *out = x;
  return true;
}

static inline bool rosidl_py_to_unsigned(PyObject * v, const char * field, unsigned long long hi,
                                         unsigned long long * out)
{
  if (!PyLong_Check(v)) {
    PyErr_Format(PyExc_TypeError, "The '%s' field must be of type 'int'", field);
    return false;
  }
  const unsigned long long x = PyLong_AsUnsignedLongLong(v);
  // The all-ones result is both the error marker and the largest uint64, so only a pending
  // exception tells them apart.
  const bool failed = (x == (unsigned long long)-1 && PyErr_Occurred());
  if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return false;
  }
  // A negative or too large int raises OverflowError, which is replaced here so that every range
  // failure is a ValueError. For uint8, both -1 and 256 report [0, 255].
  if (failed || x > hi) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "The '%s' field must be an unsigned integer in [0, %llu]", field,
                 hi);
    return false;
  }
  *out = x;
  return true;
}

// Strict about the type: an int is rejected, not converted.
static inline bool rosidl_py_to_double(PyObject * v, const char * field, double * out)
{
  if (!PyFloat_Check(v)) {
    PyErr_Format(PyExc_TypeError, "The '%s' field must be of type 'float'", field);
    return false;
  }
  *out = PyFloat_AS_DOUBLE(v);
  return true;
}

// A finite value beyond the float range has no float32 form; infinities and NaN have one.
static inline bool rosidl_py_to_float(PyObject * v, const char * field, float * out)
{
  double x = 0.0;
  if (!rosidl_py_to_double(v, field, &x)) {
    return false;
  }
  // Without isfinite, infinity would fail the comparison with FLT_MAX. A finite 1e39 is rejected
  // here, before a cast whose result would be undefined.
  if (isfinite(x) && (x < -FLT_MAX || x > FLT_MAX)) {
    PyErr_Format(PyExc_ValueError, "The '%s' field must be a float in [%g, %g]", field,
                 (double)-FLT_MAX, (double)FLT_MAX);
    return false;
  }
  *out = (float)x;
  return true;
}

// Must agree with the element types that rosidl_py_store_number writes, because the block copy and
// the array constructor compute byte counts from it.
static inline size_t rosidl_py_itemsize(char typecode)
{
  switch (typecode) {
    case 'b':
    case 'B':
      return 1;
    case 'h':
    case 'H':
      return 2;
    case 'i':
    case 'I':
    case 'f':
      return 4;
    default:
      return 8;  // 'q', 'Q', 'd'
  }
}

// One element of array.array type code `typecode` into `dst[i]`.
static inline bool rosidl_py_store_number(PyObject * v, const char * field, char typecode,
                                          void * dst, Py_ssize_t i)
{
  // Each case passes the limits of its C type, so the narrowing cast after the check cannot change
  // the value.
  long long s = 0;
  unsigned long long u = 0;
  switch (typecode) {
    case 'b':
      if (!rosidl_py_to_signed(v, field, INT8_MIN, INT8_MAX, &s)) return false;
      ((int8_t *)dst)[i] = (int8_t)s;
      return true;
    case 'h':
      if (!rosidl_py_to_signed(v, field, INT16_MIN, INT16_MAX, &s)) return false;
      ((int16_t *)dst)[i] = (int16_t)s;
      return true;
    case 'i':
      if (!rosidl_py_to_signed(v, field, INT32_MIN, INT32_MAX, &s)) return false;
      ((int32_t *)dst)[i] = (int32_t)s;
      return true;
    case 'q':
      if (!rosidl_py_to_signed(v, field, INT64_MIN, INT64_MAX, &s)) return false;
      ((int64_t *)dst)[i] = (int64_t)s;
      return true;
    case 'B':
      if (!rosidl_py_to_unsigned(v, field, UINT8_MAX, &u)) return false;
      ((uint8_t *)dst)[i] = (uint8_t)u;
      return true;
    case 'H':
      if (!rosidl_py_to_unsigned(v, field, UINT16_MAX, &u)) return false;
      ((uint16_t *)dst)[i] = (uint16_t)u;
      return true;
    case 'I':
      if (!rosidl_py_to_unsigned(v, field, UINT32_MAX, &u)) return false;
      ((uint32_t *)dst)[i] = (uint32_t)u;
      return true;
    case 'Q':
      if (!rosidl_py_to_unsigned(v, field, UINT64_MAX, &u)) return false;
      ((uint64_t *)dst)[i] = (uint64_t)u;
      return true;
    case 'f':
      return rosidl_py_to_float(v, field, &((float *)dst)[i]);
    case 'd':
      return rosidl_py_to_double(v, field, &((double *)dst)[i]);
    default:
      PyErr_Format(PyExc_SystemError, "'%s': unknown type code '%c'", field, typecode);
      return false;
  }
}

// The n numeric elements of a sequence or array field into `dst`. An array.array or a
// bytes-like object of the same element type is copied in one go.
static inline bool rosidl_py_read_numbers(PyObject * v, const char * field, char typecode,
                                          void * dst, Py_ssize_t n)
{
  // `dst` must have room for n elements of this size. On failure, elements before the bad one may
  // already have been written.
  const size_t itemsize = rosidl_py_itemsize(typecode);
  if (PyObject_CheckBuffer(v)) {
    Py_buffer view;
    // C-contiguous memory is requested because the copy below treats the view as a single block.
    if (PyObject_GetBuffer(v, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      // The buffer protocol defines a missing format as unsigned bytes.
      const char * format = view.format != NULL ? view.format : "B";
      // Type, item size and total length must all match: three 'h' elements need format "h" and 6
      // bytes. Anything else, such as a bytes object for an 'h' field, goes through the checked
      // loop below.
      const bool same = format[0] == typecode && format[1] == '\0' &&
                        (size_t)view.itemsize == itemsize && view.len == n * (Py_ssize_t)itemsize;
      if (same && n > 0) {
        memcpy(dst, view.buf, (size_t)view.len);
      }
      PyBuffer_Release(&view);
      if (same) {
        return true;
      }
    } else {
      // An object that cannot provide such a view may still be a valid sequence, so the error is
      // dropped before the slower path is tried.
      PyErr_Clear();
    }
  }
  PyObject * fast = PySequence_Fast(v, "");
  if (fast == NULL) {
    PyErr_Format(PyExc_TypeError, "The '%s' field must be a sequence of numbers", field);
    return false;
  }
  // `dst` was sized for n elements, so a sequence of another length must not be copied: a longer
  // one would be cut short and a shorter one read past its end.
  bool ok = PySequence_Fast_GET_SIZE(fast) == n;
  if (!ok) {
    PyErr_Format(PyExc_ValueError, "The '%s' field changed its length", field);
  }
  PyObject ** items = PySequence_Fast_ITEMS(fast);
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    ok = rosidl_py_store_number(items[i], field, typecode, dst, i);
  }
  // `items` points into `fast`, so this reference has to last until the loop is done.
  Py_DECREF(fast);
  return ok;
}

// Checks element by element without a buffer shortcut, so each item must be a real bool. The
// length must equal n, as for numbers.
static inline bool rosidl_py_read_bools(PyObject * v, const char * field, bool * dst, Py_ssize_t n)
{
  PyObject * fast = PySequence_Fast(v, "");
  if (fast == NULL) {
    PyErr_Format(PyExc_TypeError, "The '%s' field must be a sequence of 'bool'", field);
    return false;
  }
  bool ok = PySequence_Fast_GET_SIZE(fast) == n;
  if (!ok) {
    PyErr_Format(PyExc_ValueError, "The '%s' field changed its length", field);
  }
  PyObject ** items = PySequence_Fast_ITEMS(fast);
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    ok = rosidl_py_to_bool(items[i], field, &dst[i]);
  }
  Py_DECREF(fast);
  return ok;
}

// Checks the element count of a sequence or array field; `exact` for fixed-size arrays.
static inline bool rosidl_py_check_length(Py_ssize_t n, const char * field, size_t limit,
                                          bool exact)
{
  // With a limit of 3, an exact field accepts only 3 elements, while a bounded one accepts 0 to 3.
  if (exact && (size_t)n != limit) {
    PyErr_Format(PyExc_ValueError, "The '%s' field must hold exactly %zu elements", field, limit);
    return false;
  }
  if (!exact && (size_t)n > limit) {
    PyErr_Format(PyExc_ValueError, "The '%s' field must hold at most %zu elements", field, limit);
    return false;
  }
  return true;
}

// An array.array of type code `typecode` holding the n elements at `data`.
static inline PyObject * rosidl_py_new_array(char typecode, const void * data, size_t n)
{
  PyObject * cls = rosidl_py_class("array", "array");
  if (cls == NULL) {
    return NULL;
  }
  // With n equal to 0, `data` is not used, so it may be null for an empty field.
  PyObject * bytes = PyBytes_FromStringAndSize(n > 0 ? (const char *)data : "",
                                               (Py_ssize_t)(n * rosidl_py_itemsize(typecode)));
  PyObject * result = NULL;
  if (bytes != NULL) {
    // array.array takes a bytes initializer as raw machine values, so the elements are copied
    // without creating a Python object for each. The result does not refer to `data`.
    result = PyObject_CallFunction(cls, "CO", (int)typecode, bytes);
    Py_DECREF(bytes);
  }
  Py_DECREF(cls);
  return result;
}

static inline PyObject * rosidl_py_new_bool_list(const bool * data, size_t n)
{
  PyObject * list = PyList_New((Py_ssize_t)n);
  // The NULL test is part of the loop condition, so a failed allocation skips the loop and returns
  // NULL with the exception set.
  for (size_t i = 0; list != NULL && i < n; ++i) {
    // PyList_SET_ITEM takes over the new reference, so no release follows.
    PyList_SET_ITEM(list, (Py_ssize_t)i, PyBool_FromLong(data[i]));
  }
  return list;
}

// A list of the n messages at `data`, each `size` bytes, converted by `convert`.
static inline PyObject * rosidl_py_new_message_list(PyObject * (*convert)(void *),
                                                    const void * data, size_t n, size_t size)
{
  PyObject * list = PyList_New((Py_ssize_t)n);
  for (size_t i = 0; list != NULL && i < n; ++i) {
    // Elements are found by byte offset, since the struct type is unknown here: with a size of 24,
    // element 2 starts at byte 48.
    PyObject * item = convert((void *)((const char *)data + i * size));
    if (item == NULL) {
      // Releasing the list also releases the items stored so far; slots not yet filled are NULL,
      // which list deallocation allows.
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, (Py_ssize_t)i, item);
  }
  return list;
}

#endif  // ROSIDL_GENERATOR_PY__CONVERSION_H_
