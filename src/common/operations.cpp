// The interpreter's operations: truth, comparisons, `in`, `+`, subscription, unpacking, str().
#include "common/interp.hpp"

#include <algorithm>
#include <cstring>

namespace interp {

INTERP_HOT bool truthy_of(PyObject *o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool eq(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool ne(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool contains(py::handle container, py::handle x) {
    int r = PySequence_Contains(container.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object item(py::handle obj, py::handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

Concat::Concat(py::handle first) { pieces_[0] = py::reinterpret_borrow<py::object>(first); }

Concat &Concat::operator+=(py::handle piece) {
    if (!PyUnicode_CheckExact(pieces_[0].ptr()) || !PyUnicode_CheckExact(piece.ptr())) {
        join();
        pieces_[0] = add(pieces_[0], piece);
        return *this;
    }
    if (count_ == kPieces) join();
    pieces_[count_++] = py::reinterpret_borrow<py::object>(piece);
    return *this;
}

py::object Concat::result() {
    join();
    return pieces_[0];
}

void Concat::join() {
    if (count_ == 1) return;
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (size_t i = 0; i < count_; ++i) {
        PyObject *p = pieces_[i].ptr();
        if (PyUnicode_READY(p) < 0) throw py::error_already_set();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        if (n > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
            throw py::error_already_set();
        }
        length += n;
        widest = std::max<Py_UCS4>(widest, PyUnicode_MAX_CHAR_VALUE(p));
    }
    PyObject *out = PyUnicode_New(length, widest);
    if (!out) throw py::error_already_set();
    py::object joined = py::reinterpret_steal<py::object>(out);
    const int kind = PyUnicode_KIND(out);
    char *at = static_cast<char *>(PyUnicode_DATA(out));
    Py_ssize_t done = 0;
    for (size_t i = 0; i < count_; ++i) {
        PyObject *p = pieces_[i].ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        if (PyUnicode_KIND(p) == kind) {
            std::memcpy(at + done * kind, PyUnicode_DATA(p), static_cast<size_t>(n) * kind);
        } else if (PyUnicode_CopyCharacters(out, done, p, 0, n) < 0) {
            throw py::error_already_set();
        }
        done += n;
        pieces_[i] = py::object();
    }
    pieces_[0] = std::move(joined);
    count_ = 1;
}

void unpack_into(py::handle value, py::object *out, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    size_t got = 0;
    for (;;) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (got == n) {
            Py_DECREF(next);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        out[got++] = py::reinterpret_steal<py::object>(next);
    }
    if (got < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
        throw py::error_already_set();
    }
}

py::str str(py::handle h) {
    PyObject *r = PyObject_Str(h.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace interp
