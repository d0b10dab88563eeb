// Function objects: the interpreter's argument binding, the function type of each module,
// and classes made of such functions.
#include "common/interp.hpp"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace interp {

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

// The interpreter's texts for positional arguments that do not fit; the slots of the
// parameters past the positional arguments hold what keywords gave them (NULL otherwise).
[[gnu::cold, gnu::noinline]] bool positional_error(const FunctionData &f, Py_ssize_t nargs,
                                                    PyObject *const *slots) {
    const size_t nparams = f.names.size();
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
    PyObject *names = join_missing(missing);
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %U", f.qualname,
                 missing.size(), missing.size() == 1 ? "" : "s", names);
    Py_XDECREF(names);
    return false;
}

// *args: the positional arguments past the parameters, as a tuple.
INTERP_HOT bool gather_var_args(PyObject *const *args, Py_ssize_t nargs, size_t nparams, py::tuple &var_args) {
    const Py_ssize_t npos = std::min<Py_ssize_t>(nargs, static_cast<Py_ssize_t>(nparams));
    PyObject *rest = PyTuple_New(nargs - npos);
    if (!rest) return false;
    for (Py_ssize_t i = npos; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(rest, i - npos, args[i]);
    }
    var_args = py::reinterpret_steal<py::tuple>(rest);
    return true;
}

// The keyword arguments of a call, matched to the parameters (by identity of the interned
// names first, then by equality) or gathered into **kwargs.
[[gnu::noinline]] bool bind_keywords(const FunctionData &f, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames, PyObject **slots, py::dict &var_kwargs) {
    const size_t nparams = f.names.size();
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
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
    return true;
}

// Binds (args, kwnames) to the parameters with the interpreter's rules and texts.
// slots receives borrowed references (the caller holds the arguments for the time of the
// call, the function data the defaults); returns false with a TypeError set. Positional
// calls take the short way; keywords and errors are handled out of line.
INTERP_HOT bool bind(const FunctionData &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **slots, py::tuple &var_args, py::dict &var_kwargs) {
    const size_t nparams = f.names.size();
    const size_t given = static_cast<size_t>(nargs);
    const size_t npos = given < nparams ? given : nparams;
    // One loop for both (two would become calls of memcpy and memset, which cost more than
    // the few slots a call has).
    for (size_t i = 0; i < nparams; ++i) slots[i] = i < npos ? args[i] : nullptr;
    if (f.decl.var_args && !gather_var_args(args, nargs, nparams, var_args)) return false;
    if (f.decl.var_kwargs) var_kwargs = py::dict();
    if (kwnames && PyTuple_GET_SIZE(kwnames) && !bind_keywords(f, args, nargs, kwnames, slots, var_kwargs))
        return false;
    if (given > nparams && !f.decl.var_args) return positional_error(f, nargs, slots);
    for (size_t i = npos; i < f.nrequired; ++i)
        if (!slots[i]) return positional_error(f, nargs, slots);
    for (size_t i = f.nrequired; i < nparams; ++i)
        if (!slots[i]) slots[i] = f.defaults[i];
    return true;
}

INTERP_HOT PyObject *run(const FunctionData *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const size_t n = f->names.size();
    // Binding fills every parameter's slot; only a call of many parameters takes the heap.
    PyObject *inline_slots[12];
    std::unique_ptr<PyObject *[]> heap;
    PyObject **slots = inline_slots;
    if (__builtin_expect(n > 12, 0)) {
        heap.reset(new PyObject *[n]());
        slots = heap.get();
    }
    try {
        const Depth depth;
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

INTERP_HOT PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return run(&data_of(self), args, PyVectorcall_NARGS(nargsf), kwnames);
}

INTERP_HOT void function_dealloc(PyObject *self) {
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
INTERP_HOT PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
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

}  // namespace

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

namespace {

// A function object of this data, which `capsule` owns.
INTERP_HOT py::object function_of(const FunctionData *f, PyObject *capsule) {
    auto *type = reinterpret_cast<PyTypeObject *>(f->rt->function_type());
    auto *fn = PyObject_New(FunctionObject, type);  // takes a reference to the heap type
    if (!fn) throw py::error_already_set();
    fn->vectorcall = function_vectorcall;
    fn->data = f;
    Py_INCREF(capsule);
    fn->capsule = capsule;
    fn->weakrefs = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
}

py::object function_from(py::handle capsule) {
    auto *f = static_cast<FunctionData *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (!f) throw py::error_already_set();
    return function_of(f, capsule.ptr());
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

// The data is kept as a function object of its own, which is never handed out: each new
// function shares its data without looking into the capsule again.
py::object function_data(Runtime &rt, const FunctionDecl &decl, const std::string &qualname) {
    return function_from(make_capsule(rt, decl, qualname));
}

INTERP_HOT py::object new_function(py::handle data) {
    const auto *model = reinterpret_cast<FunctionObject *>(data.ptr());
    return function_of(model->data, model->capsule);
}

}  // namespace interp
