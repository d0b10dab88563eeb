// Local API addresses (plain HTTP to this machine at SDK_PORT, under /integration) and
// the connector record fetched from a connector's detail path.
#include "sdk_utils/run/functions.hpp"

#include <vector>

namespace sdk_run {


namespace {

// Seconds a request waits for the connection, for each read of the answer, and for each
// read of the answer to an upload.
constexpr int kConnectTimeout = 10;
constexpr int kReadTimeout = 60;
constexpr int kUploadReadTimeout = 900;

// The bytes urllib.parse.quote leaves as they are when nothing else is safe.
bool always_safe(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '.' ||
           b == '-' || b == '~';
}

// urllib.parse.quote(text, safe="") for an exact str: its UTF-8 bytes (surrogates are
// the encoder's UnicodeEncodeError), each byte that is not always safe as "%XX".
py::object quote_exact(py::handle text) {
    PyObject *t = text.ptr();
    if (PyUnicode_READY(t) < 0) throw py::error_already_set();
    if (PyUnicode_GET_LENGTH(t) == 0) return py::reinterpret_borrow<py::object>(text);
    py::object encoded;
    const unsigned char *bytes;
    Py_ssize_t size;
    if (PyUnicode_IS_ASCII(t)) {
        bytes = PyUnicode_1BYTE_DATA(t);
        size = PyUnicode_GET_LENGTH(t);
    } else {
        PyObject *b = PyUnicode_AsUTF8String(t);
        if (!b) throw py::error_already_set();
        encoded = py::reinterpret_steal<py::object>(b);
        bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(b));
        size = PyBytes_GET_SIZE(b);
    }
    Py_ssize_t escaped = 0;
    for (Py_ssize_t i = 0; i < size; ++i) escaped += !always_safe(bytes[i]);
    if (escaped == 0) return py::reinterpret_borrow<py::object>(text);  // ASCII, all of it safe
    PyObject *out = PyUnicode_New(size + 2 * escaped, 127);
    if (!out) throw py::error_already_set();
    static constexpr char kHex[] = "0123456789ABCDEF";
    Py_UCS1 *at = PyUnicode_1BYTE_DATA(out);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const unsigned char b = bytes[i];
        if (always_safe(b)) {
            *at++ = b;
        } else {
            *at++ = '%';
            *at++ = kHex[b >> 4];
            *at++ = kHex[b & 15];
        }
    }
    return py::reinterpret_steal<py::object>(out);
}

// A dict itself (not of a subclass) whose keys and values are all exact str: its pairs
// are read straight from it, in its order, as items() gives them.
bool only_texts(py::handle params) {
    if (!PyDict_CheckExact(params.ptr())) return false;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(params.ptr(), &at, &key, &value))
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
    return true;
}

// method.upper() == "POST". An ASCII exact str is compared letter by letter (its upper()
// maps a-z alone); any other text is upper-cased by its own method, which may map more
// than one letter ("ſ" gives "S").
bool is_post(Call &c, py::handle method) {
    PyObject *m = method.ptr();
    if (PyUnicode_CheckExact(m) && PyUnicode_READY(m) == 0 && PyUnicode_IS_ASCII(m)) {
        if (PyUnicode_GET_LENGTH(m) != 4) return false;
        const Py_UCS1 *text = PyUnicode_1BYTE_DATA(m);
        for (int i = 0; i < 4; ++i) {
            const Py_UCS1 upper = (text[i] >= 'a' && text[i] <= 'z') ? text[i] - 'a' + 'A' : text[i];
            if (upper != "POST"[i]) return false;
        }
        return true;
    }
    return interp::eq(c.method(method, "upper"), c.rt.name("POST"));
}

}  // namespace

// Percent-encoding of a name, version, query key or value: nothing that is typed can add
// a path step, a query parameter or a fragment to the address. Exact str is encoded here;
// a str of another type goes to urllib.parse.quote itself, which calls its methods.
py::object segment(Call &c, py::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return quote_exact(text);
    if (!PyUnicode_Check(text.ptr())) add(py::str(""), text);  // the interpreter's TypeError for joining text
    return interp::import_from(c.rt, "urllib.parse", "quote")(text, "safe"_a = "");
}

// No text the service holds can move the cursor, clear the screen or set the terminal's
// title: C0 controls, DEL and the C1 controls (U+0000-U+001F, U+007F-U+009F) are shown
// as escapes. A text without them comes back as it is.
py::object printable(py::handle value) {
    PyObject *t = value.ptr();
    if (!PyUnicode_Check(t)) return py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_READY(t) < 0) throw py::error_already_set();
    const int kind = PyUnicode_KIND(t);
    const void *data = PyUnicode_DATA(t);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(t);
    auto control = [](Py_UCS4 ch) { return ch < 0x20 || (ch >= 0x7f && ch <= 0x9f); };
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i < size; ++i) found += control(PyUnicode_READ(kind, data, i));
    if (found == 0) return py::reinterpret_borrow<py::object>(value);
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<Py_UCS4> shown;
    shown.reserve(static_cast<size_t>(size + 3 * found));
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!control(ch)) {
            shown.push_back(ch);
            continue;
        }
        for (Py_UCS4 part : {Py_UCS4('\\'), Py_UCS4('x'), Py_UCS4(kHex[ch >> 4]), Py_UCS4(kHex[ch & 15])})
            shown.push_back(part);
    }
    PyObject *out =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(), static_cast<Py_ssize_t>(shown.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object name_version(Call &c, py::handle name, py::handle version) {
    return add(add(segment(c, name), py::str("/")), segment(c, version));
}

py::object connector_prefix(Call &c, py::handle name, py::handle version) {
    return add(py::str("/connectors/"), name_version(c, name, version));
}

bool ok(Call &c, py::handle response) { return interp::truthy(c.attr(response, "ok")); }

py::object content(Call &c, py::handle response) { return c.attr(response, "content"); }

py::object parse_json(Call &c, py::handle body) {
    return c.attr(c.g("json"), "loads")(c.method(body, "decode", "utf-8"));
}

py::object timeouts(bool upload) {
    return py::make_tuple(kConnectTimeout, upload ? kUploadReadTimeout : kReadTimeout);
}

// get_url(prefix='', params={}, method=None)
py::object get_url(Call &c) {
    py::handle prefix = c[0], params = c[1], method = c[2];
    interp::Concat url(c.rt.name("http://127.0.0.1:"));
    url += c.g("SDK_PORT");
    url += c.rt.name("/integration");
    url += prefix;
    if (!interp::truthy(method) || !is_post(c, method)) url += c.rt.name("/?format=json");
    auto query = [&](py::handle key, py::handle value) {
        url += c.rt.name("&");
        url += segment(c, key);
        url += c.rt.name("=");
        url += segment(c, value);
    };
    if (url.is_text() && only_texts(params)) {
        // Nothing here runs Python code, so the mapping cannot change under the walk.
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(params.ptr(), &at, &key, &value)) query(key, value);
    } else {
        for (py::handle item : py::iter(c.method(params, "items"))) {
            auto [key, value] = interp::unpack<2>(item);
            query(key, value);
        }
    }
    return url.result();
}

// get_connector_detail(name, version) -> (True, record) or (False, None)
py::object get_connector_detail(Call &c) {
    py::object url = interp::call(c.g("get_url"), connector_prefix(c, c[0], c[1]));
    py::object response = c.attr(c.g("requests"), "post")(url, "timeout"_a = timeouts());
    if (ok(c, response)) return py::make_tuple(true, parse_json(c, content(c, response)));
    return py::make_tuple(false, py::none());
}

}  // namespace sdk_run
