// Transactions, row locks and the writes that find out whether their row is still stored.
#include "connectors/helper/transaction.hpp"

namespace connectors_helper {
namespace transaction {

bool leave(Call &c, py::handle exit, py::handle error) {
    if (!error) {
        interp::call(exit, py::none(), py::none(), py::none());
        return false;
    }
    return interp::truthy(interp::call(exit, py::type::handle_of(error), error, c.attr(error, "__traceback__")));
}

namespace {
// model.objects.select_for_update(no_key=True)
py::object locking(Call &c, py::handle model) {
    return c.attr(model, "objects").attr("select_for_update")("no_key"_a = true);
}

// type(row).objects.filter(pk=row.pk)
py::object stored_as(Call &c, py::handle row) {
    return c.attr(py::type::handle_of(row), "objects").attr("filter")("pk"_a = c.attr(row, "pk"));
}
}  // namespace

bool lock_row(Call &c, py::handle model, py::handle pk) {
    return interp::truthy(c.method(c.attr(locking(c, model), "filter")("pk"_a = pk), "exists"));
}

bool lock_row_to_delete(Call &c, py::handle model, py::handle pk) {
    py::object locking = c.method(c.attr(model, "objects"), "select_for_update");
    return interp::truthy(c.method(c.attr(locking, "filter")("pk"_a = pk), "exists"));
}

py::object lock_first(Call &c, py::handle query) {
    return c.method(c.attr(query, "select_for_update")("no_key"_a = true), "first");
}

py::object read_locked(Call &c, py::handle row) { return lock_first(c, stored_as(c, row)); }

bool delete_row(Call &c, py::handle row) {
    py::object label = c.attr(c.attr(py::type::handle_of(row), "_meta"), "label");
    py::object removed = interp::item(c.method(row, "delete"), py::int_(1));  // (total, {model label: rows})
    return interp::truthy(c.method(removed, "get", label, 0));
}

bool update_stored(Call &c, py::handle row, const char *name, py::handle value) {
    py::setattr(row, name, value);
    return interp::truthy(c.call_kw(c.attr(stored_as(c, row), "update"), {}, {{name, value}}));
}

py::object read_back(Call &c, py::handle row) {
    py::object found = c.method(stored_as(c, row), "first");
    return found.is_none() ? py::reinterpret_borrow<py::object>(row) : found;
}

}  // namespace transaction
}  // namespace connectors_helper
