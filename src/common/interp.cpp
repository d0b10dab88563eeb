#include "common/interp.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace interp {

namespace {
PyObject *make_function_type();
}

// ---------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(PyObject *module) : names_(kSlots) {
    globals_ = PyModule_GetDict(module);  // borrowed: the module lives for the process
    Py_INCREF(globals_);
    builtins_ = PyEval_GetBuiltins();
    if (!builtins_) {
        PyObject *b = PyImport_ImportModule("builtins");
        if (!b) throw py::error_already_set();
        builtins_ = PyModule_GetDict(b);
        Py_DECREF(b);
    }
    Py_INCREF(builtins_);
    module_name_ = PyModule_GetNameObject(module);
    if (!module_name_) throw py::error_already_set();
    function_type_ = make_function_type();
}

PyObject *Runtime::name(const char *literal) { return slot(literal).value; }

Runtime::Slot &Runtime::slot(const char *literal) {
    // Open addressing on the literal's address; all access happens under the GIL.
    size_t h = (reinterpret_cast<uintptr_t>(literal) >> 3) * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kSlots; ++i) {
        Slot &s = names_[(h + i) & (kSlots - 1)];
        if (s.key == literal) return s;
        if (!s.key) {
            PyObject *v = PyUnicode_InternFromString(literal);
            if (!v) throw py::error_already_set();
            s.key = literal;
            s.value = v;
            return s;
        }
    }
    throw std::length_error("interned name table is full");
}

static uint64_t version_of(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

py::object Runtime::global(const char *literal) {
    Slot &s = slot(literal);
    const uint64_t gv = version_of(globals_), bv = version_of(builtins_);
    if (s.found && s.globals_version == gv && s.builtins_version == bv)
        return py::reinterpret_borrow<py::object>(s.found);
    PyObject *key = s.value;
    PyObject *v = PyDict_GetItemWithError(globals_, key);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        v = PyDict_GetItemWithError(builtins_, key);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyObject *exc = PyObject_CallFunction(PyExc_NameError, "N",
                                                  PyUnicode_FromFormat("name '%U' is not defined", key));
            if (exc) {
                PyObject_SetAttrString(exc, "name", key);
                PyErr_SetObject(PyExc_NameError, exc);
                Py_DECREF(exc);
            }
            throw py::error_already_set();
        }
    }
    s.found = v;
    s.globals_version = gv;
    s.builtins_version = bv;
    return py::reinterpret_borrow<py::object>(v);
}

void Runtime::bind(const char *n, py::handle value) {
    if (PyDict_SetItemString(globals_, n, value.ptr()) != 0) throw py::error_already_set();
}

void Runtime::keep(const char *key, py::object value) {
    kept_.emplace_back(key, value.release().ptr());
}

py::handle Runtime::kept(const char *key) const {
    for (const auto &k : kept_)
        if (k.first == key) return k.second;
    throw std::logic_error(std::string("nothing kept under ") + key);
}

py::object Call::attr(py::handle obj, const char *literal) const {
    PyObject *v = PyObject_GetAttr(obj.ptr(), rt.name(literal));
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object Call::call_kw(py::handle f, std::initializer_list<py::handle> args,
                         std::initializer_list<Keyword> kwargs) const {
    constexpr size_t kMax = 8;
    if (args.size() + kwargs.size() > kMax) throw std::length_error("too many call arguments");
    PyObject *argv[kMax + 1];
    size_t n = 1;
    for (py::handle a : args) argv[n++] = a.ptr();
    py::tuple kwnames(kwargs.size());
    size_t k = 0;
    for (const Keyword &kw : kwargs) {
        PyObject *key = rt.name(kw.name);
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.ptr(), k++, key);
        argv[n++] = kw.value.ptr();
    }
    PyObject *r = PyObject_Vectorcall(f.ptr(), argv + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwargs.size() ? kwnames.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void Call::put(py::handle dict, const char *literal, py::handle value) const {
    if (PyDict_SetItem(dict.ptr(), rt.name(literal), value.ptr()) != 0) throw py::error_already_set();
}

PyObject *Call::call_method(py::handle obj, PyObject *name, std::initializer_list<py::object> a) {
    PyObject *argv[8];
    size_t n = 0;
    argv[n++] = obj.ptr();
    for (const py::object &o : a) {
        if (n == 8) throw std::length_error("too many method arguments");
        argv[n++] = o.ptr();
    }
    PyObject *r = PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return r;
}

// ---------------------------------------------------------------------------------------
// Errors

[[noreturn]] void raise(PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle type, py::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {  // cast_error, key_error, ...
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// With the error indicator set: add the traceback entry of a C++ function, so that a
// handler's traceback reads "Traceback (most recent call last): ... in <name>".
static void add_frame(Runtime &rt, const char *func) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    std::string file = "<" + std::string(PyUnicode_AsUTF8(rt.module_name())) + ">";
    PyCodeObject *code = PyCode_NewEmpty(file.c_str(), func, 1);
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, rt.globals(), nullptr) : nullptr;
    if (!frame) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

Caught::Caught(Call &c) {
    set_python_error();
    add_frame(c.rt, c.name);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    type_ = py::reinterpret_steal<py::object>(t);
    value_ = py::reinterpret_steal<py::object>(v);
    trace_ = py::reinterpret_steal<py::object>(tb);
    outer_ = PyErr_GetHandledException();  // new reference or NULL
    PyErr_SetHandledException(value_.ptr());
}

Caught::~Caught() {
    PyErr_SetHandledException(outer_);
    Py_XDECREF(outer_);
}

bool Caught::matches(py::handle cls) const {
    // The interpreter's check of an `except` expression, then the match itself.
    auto is_exc_class = [](PyObject *o) {
        return PyType_Check(o) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(o),
                                                   reinterpret_cast<PyTypeObject *>(PyExc_BaseException));
    };
    PyObject *o = cls.ptr();
    bool ok = true;
    if (PyTuple_Check(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) ok = ok && is_exc_class(PyTuple_GET_ITEM(o, i));
    } else {
        ok = is_exc_class(o);
    }
    if (!ok)
        raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return PyErr_GivenExceptionMatches(type_.ptr(), o) != 0;
}

py::str Caught::text() const { return str(value_); }

void Caught::reraise() const {
    PyErr_Restore(type_.inc_ref().ptr(), value_.inc_ref().ptr(), trace_.inc_ref().ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// The interpreter's operations

bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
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

// ---------------------------------------------------------------------------------------
// Functions

namespace {

struct FunctionData {
    Runtime *rt;
    FunctionDecl decl;
    PyObject *qualname;               // str
    std::vector<PyObject *> names;    // interned parameter names
    std::vector<PyObject *> defaults; // one per parameter (NULL when required)
    size_t nrequired = 0;             // leading parameters without a default

    ~FunctionData() {
        Py_XDECREF(qualname);
        for (PyObject *o : names) Py_XDECREF(o);
        for (PyObject *o : defaults) Py_XDECREF(o);
    }
};

PyObject *make_default(Default d) {
    switch (d) {
        case Default::None: Py_RETURN_NONE;
        case Default::False: Py_RETURN_FALSE;
        case Default::EmptyDict: return PyDict_New();
        case Default::EmptyText: return PyUnicode_New(0, 0);
        case Default::Required: break;
    }
    return nullptr;
}

// "'a', 'b', and 'c'" as the interpreter writes missing names.
PyObject *join_missing(const std::vector<PyObject *> &names) {
    PyObject *list = PyList_New(0);
    for (PyObject *n : names) {
        PyObject *r = PyObject_Repr(n);
        PyList_Append(list, r);
        Py_DECREF(r);
    }
    Py_ssize_t len = PyList_GET_SIZE(list);
    PyObject *out;
    if (len == 1) {
        out = PyList_GET_ITEM(list, 0);
        Py_INCREF(out);
    } else if (len == 2) {
        out = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(list, 0), PyList_GET_ITEM(list, 1));
    } else {
        PyObject *tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(list, len - 2),
                                              PyList_GET_ITEM(list, len - 1));
        PyList_SetSlice(list, len - 2, len, nullptr);
        PyObject *comma = PyUnicode_FromString(", ");
        PyObject *head = PyUnicode_Join(comma, list);
        out = PyUnicode_Concat(head, tail);
        Py_DECREF(comma);
        Py_DECREF(head);
        Py_DECREF(tail);
    }
    Py_DECREF(list);
    return out;
}

// Binds (args, kwnames) to the parameters with the interpreter's rules and texts.
// slots receives borrowed references (the caller holds the arguments for the time of the
// call, the function data the defaults); returns false with a TypeError set.
bool bind(const FunctionData &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **slots, py::tuple &var_args, py::dict &var_kwargs) {
    const size_t nparams = f.names.size();
    const size_t npos = std::min<size_t>(static_cast<size_t>(nargs), nparams);
    for (size_t i = 0; i < npos; ++i) slots[i] = args[i];
    if (f.decl.var_args) {
        PyObject *rest = PyTuple_New(nargs - static_cast<Py_ssize_t>(npos));
        if (!rest) return false;
        for (Py_ssize_t i = static_cast<Py_ssize_t>(npos); i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, i - static_cast<Py_ssize_t>(npos), args[i]);
        }
        var_args = py::reinterpret_steal<py::tuple>(rest);
    }
    if (f.decl.var_kwargs) var_kwargs = py::dict();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f.qualname);
            return false;
        }
        size_t j = 0;
        for (; j < nparams; ++j)
            if (f.names[j] == key) break;
        if (j == nparams) {
            for (j = 0; j < nparams; ++j) {
                int cmp = PyObject_RichCompareBool(key, f.names[j], Py_EQ);
                if (cmp < 0) return false;
                if (cmp) break;
            }
        }
        if (j == nparams) {
            if (f.decl.var_kwargs) {
                if (PyDict_SetItem(var_kwargs.ptr(), key, value) != 0) return false;
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f.qualname, key);
            return false;
        }
        if (slots[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f.qualname, key);
            return false;
        }
        slots[j] = value;
    }
    if (static_cast<size_t>(nargs) > nparams && !f.decl.var_args) {
        const size_t ndefaults = nparams - f.nrequired;
        PyObject *sig = ndefaults ? PyUnicode_FromFormat("from %zu to %zu", f.nrequired, nparams)
                                  : PyUnicode_FromFormat("%zu", nparams);
        bool plural = ndefaults ? true : nparams != 1;
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f.qualname,
                     sig, plural ? "s" : "", nargs, nargs == 1 ? "was" : "were");
        Py_XDECREF(sig);
        return false;
    }
    std::vector<PyObject *> missing;
    for (size_t i = static_cast<size_t>(nargs); i < f.nrequired; ++i)
        if (!slots[i]) missing.push_back(f.names[i]);
    if (!missing.empty()) {
        PyObject *names = join_missing(missing);
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %U", f.qualname,
                     missing.size(), missing.size() == 1 ? "" : "s", names);
        Py_XDECREF(names);
        return false;
    }
    for (size_t i = f.nrequired; i < nparams; ++i) {
        if (!slots[i]) slots[i] = f.defaults[i];
    }
    return true;
}

PyObject *run(const FunctionData *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const size_t n = f->names.size();
    PyObject *inline_slots[12] = {};
    std::unique_ptr<PyObject *[]> heap;
    PyObject **slots = inline_slots;
    if (n > 12) {
        heap.reset(new PyObject *[n]());
        slots = heap.get();
    }
    try {
        Call call(*f->rt, f->decl.name, f->qualname, slots);
        if (!bind(*f, args, nargs, kwnames, slots, call.var_args, call.var_kwargs)) return nullptr;
        py::object result = f->decl.body(call);
        return result.release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

void destroy(PyObject *capsule) {
    delete static_cast<FunctionData *>(PyCapsule_GetPointer(capsule, nullptr));
}

py::object make_capsule(Runtime &rt, const FunctionDecl &decl, const std::string &qualname) {
    auto data = std::make_unique<FunctionData>();
    data->rt = &rt;
    data->decl = decl;
    data->qualname = PyUnicode_FromString(qualname.c_str());
    if (!data->qualname) throw py::error_already_set();
    bool seen_default = false;
    for (const Param &p : decl.params) {
        PyObject *n = PyUnicode_InternFromString(p.name);
        if (!n) throw py::error_already_set();
        data->names.push_back(n);
        data->defaults.push_back(make_default(p.fallback));
        if (p.fallback == Default::Required) {
            if (seen_default) throw std::logic_error("required parameter after a default");
            ++data->nrequired;
        } else {
            seen_default = true;
        }
    }
    PyObject *capsule = PyCapsule_New(data.get(), nullptr, destroy);
    if (!capsule) throw py::error_already_set();
    data.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// The function objects: callable through vectorcall, bound to instances as methods
// (types.MethodType), and showing what the interpreter shows of a function: __name__,
// __qualname__, __module__, __defaults__ (the very default objects) and a signature.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionData *data;  // owned by `capsule`
    PyObject *capsule;
    PyObject *weakrefs;
};

const FunctionData &data_of(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self)->data; }

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return run(&data_of(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_XDECREF(f->capsule);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", data_of(self).qualname, self);
}

// f.__get__(obj): the function itself from the class, a bound method from an instance.
PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *get_name(PyObject *self, void *) { return PyUnicode_FromString(data_of(self).decl.name); }
PyObject *get_qualname(PyObject *self, void *) {
    Py_INCREF(data_of(self).qualname);
    return data_of(self).qualname;
}
PyObject *get_module(PyObject *self, void *) {
    PyObject *name = data_of(self).rt->module_name();
    Py_INCREF(name);
    return name;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_defaults(PyObject *self, void *) {
    const FunctionData &f = data_of(self);
    const size_t n = f.names.size() - f.nrequired;
    if (n == 0) Py_RETURN_NONE;
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        PyObject *d = f.defaults[f.nrequired + i];
        Py_INCREF(d);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), d);
    }
    return tuple;
}

// inspect.Signature of the parameters, with the default objects themselves.
PyObject *get_signature(PyObject *self, void *) {
    const FunctionData &f = data_of(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::list params;
        for (size_t i = 0; i < f.names.size(); ++i) {
            py::handle name = f.names[i];
            py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
            if (f.defaults[i])
                params.append(parameter(name, kind, "default"_a = py::handle(f.defaults[i])));
            else
                params.append(parameter(name, kind));
        }
        if (f.decl.var_args) params.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
        if (f.decl.var_kwargs) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params).release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One function type per module (a heap type, held by the module's Runtime).
PyObject *make_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    PyType_Spec shape = {"compiled_function", sizeof(FunctionObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    PyObject *type = PyType_FromSpec(&shape);
    if (!type) throw py::error_already_set();
    return type;
}

py::object function_from(py::handle capsule) {
    auto *f = static_cast<FunctionData *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (!f) throw py::error_already_set();
    auto *type = reinterpret_cast<PyTypeObject *>(f->rt->function_type());
    auto *fn = PyObject_New(FunctionObject, type);  // takes a reference to the heap type
    if (!fn) throw py::error_already_set();
    fn->vectorcall = function_vectorcall;
    fn->data = f;
    fn->capsule = capsule.inc_ref().ptr();
    fn->weakrefs = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
}

}  // namespace

py::object make_function(Runtime &rt, const FunctionDecl &decl, const char *qualname_prefix) {
    std::string q = qualname_prefix ? std::string(qualname_prefix) + "." + decl.name : decl.name;
    return function_from(make_capsule(rt, decl, q));
}

py::object make_class(Runtime &rt, const char *name, std::initializer_list<FunctionDecl> methods) {
    py::dict ns;
    ns["__module__"] = py::reinterpret_borrow<py::object>(rt.module_name());
    ns["__qualname__"] = py::str(name);
    for (const FunctionDecl &m : methods) ns[m.name] = make_function(rt, m, name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(py::str(name), py::make_tuple(py::reinterpret_borrow<py::object>(
                                             reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
                          ns);
    rt.bind(name, cls);
    return cls;
}

py::object function_data(Runtime &rt, const FunctionDecl &decl, const std::string &qualname) {
    return make_capsule(rt, decl, qualname);
}

py::object new_function(py::handle data) { return function_from(data); }

// ---------------------------------------------------------------------------------------
// Imports: what the interpreter's import statements do.

namespace {

py::object dunder_import(Runtime &rt, const char *module, py::object fromlist) {
    py::object imp = rt.global("__import__");  // honours a replaced builtins.__import__
    return imp(module, py::reinterpret_borrow<py::object>(rt.globals()), py::none(), fromlist, 0);
}

// CPython's import_from(): the attribute, else the submodule, else ImportError.
py::object import_one(py::handle module, const char *n) {
    py::str name(n);
    PyObject *x = PyObject_GetAttr(module.ptr(), name.ptr());
    if (x) return py::reinterpret_steal<py::object>(x);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject *pkgname = PyObject_GetAttrString(module.ptr(), "__name__");
    if (!pkgname) PyErr_Clear();
    if (pkgname && PyUnicode_Check(pkgname)) {
        PyObject *full = PyUnicode_FromFormat("%U.%U", pkgname, name.ptr());
        PyObject *sub = full ? PyImport_GetModule(full) : nullptr;
        Py_XDECREF(full);
        if (sub) {
            Py_DECREF(pkgname);
            return py::reinterpret_steal<py::object>(sub);
        }
        if (PyErr_Occurred()) {
            Py_DECREF(pkgname);
            throw py::error_already_set();
        }
    }
    PyObject *shown = (pkgname && PyUnicode_Check(pkgname)) ? pkgname : nullptr;
    if (!shown) {
        Py_XDECREF(pkgname);
        shown = PyUnicode_FromString("<unknown module name>");
    }
    PyObject *path = PyModule_GetFilenameObject(module.ptr());
    if (!path) PyErr_Clear();
    bool initializing = false;
    if (PyObject *loading = PyObject_GetAttrString(module.ptr(), "__spec__")) {
        if (PyObject *flag = PyObject_GetAttrString(loading, "_initializing")) {
            initializing = PyObject_IsTrue(flag) == 1;
            Py_DECREF(flag);
        }
        Py_DECREF(loading);
    }
    PyErr_Clear();
    PyObject *msg;
    if (initializing)
        msg = PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R "
            "(most likely due to a circular import) (%S)",
            name.ptr(), shown, path ? path : Py_None);
    else if (path)
        msg = PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), shown, path);
    else
        msg = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown);
    if (msg) PyErr_SetImportError(msg, shown, path ? path : Py_None);
    Py_XDECREF(msg);
    Py_XDECREF(path);
    Py_DECREF(shown);
    throw py::error_already_set();
}

}  // namespace

void import_modules(Runtime &rt, std::initializer_list<const char *> dotted) {
    for (const char *d : dotted) {
        py::object top = dunder_import(rt, d, py::none());
        std::string first(d);
        first = first.substr(0, first.find('.'));
        rt.bind(first.c_str(), top);
    }
}

void from_import(Runtime &rt, const char *module, std::initializer_list<const char *> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char *n : names) fromlist[i++] = py::str(n);
    py::object m = dunder_import(rt, module, fromlist);
    for (const char *n : names) rt.bind(n, import_one(m, n));
}

void star_import(Runtime &rt, const char *module) {
    py::object m = dunder_import(rt, module, py::make_tuple("*"));
    py::object all = py::getattr(m, "__all__", py::none());
    if (!all.is_none()) {
        py::iterator it = py::iter(all);
        for (; it != py::iterator::sentinel(); ++it) {
            py::handle n = *it;
            if (!PyUnicode_Check(n.ptr())) {
                PyErr_Format(PyExc_TypeError, "Item in %U.__all__ must be str, not %.100s",
                             py::str(m.attr("__name__")).ptr(), Py_TYPE(n.ptr())->tp_name);
                throw py::error_already_set();
            }
            PyObject *v = PyObject_GetAttr(m.ptr(), n.ptr());
            if (!v) throw py::error_already_set();
            int r = PyDict_SetItem(rt.globals(), n.ptr(), v);
            Py_DECREF(v);
            if (r != 0) throw py::error_already_set();
        }
        return;
    }
    py::dict d = m.attr("__dict__");
    for (auto item : d) {
        py::handle k = item.first;
        if (!PyUnicode_Check(k.ptr())) continue;
        if (PyUnicode_GetLength(k.ptr()) > 0 && PyUnicode_READ_CHAR(k.ptr(), 0) == '_') continue;
        if (PyDict_SetItem(rt.globals(), k.ptr(), item.second.ptr()) != 0) throw py::error_already_set();
    }
}

py::object import_from(Runtime &rt, const char *module, const char *name) {
    py::object m = dunder_import(rt, module, py::make_tuple(name));
    return import_one(m, name);
}

// ---------------------------------------------------------------------------------------

PyObject *init_module(PyModuleDef *def, void (*body)(Runtime &)) {
    PyObject *m = PyModule_Create(def);
    if (!m) return nullptr;
    try {
        // Lives as long as the process: the module's functions point at it.
        auto *rt = new Runtime(m);
        body(*rt);
        return m;
    } catch (...) {
        set_python_error();
        Py_DECREF(m);
        return nullptr;
    }
}

}  // namespace interp
