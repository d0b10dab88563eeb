// The steps of a write that other requests may race: one database transaction, the
// locks in their one order, the rows read again under them, and a row deleted or
// updated only while it is still stored.
//
// The lock order. Every writer of a connector's configurations (a create, an update
// whatever its default flag, a delete, local or remote, and the master's create, update
// and removal acknowledgements) locks the connector's row first, before it reads again,
// writes or deletes any configuration row of that connector or any team link. The
// writers of one connector so take their turns on that one row: exactly one default
// configuration remains, the count follows the rows, and none of them holds a
// configuration row while it waits for the connector's row that another holds.
#pragma once

#include "connectors/helper/operations.hpp"

#include <utility>

namespace connectors_helper {
namespace transaction {

// exit(...) of a with statement's manager, with the error being handled, or with None
// when `error` is null; true when the manager swallows the error.
bool leave(Call &c, py::handle exit, py::handle error);

// with manager as entered: steps(entered)
template <class Steps>
void with_block(Call &c, py::handle manager, Steps &&steps) {
    py::object exit = c.attr(manager, "__exit__");
    py::object entered = c.method(manager, "__enter__");
    try {
        std::forward<Steps>(steps)(py::handle(entered));
    } catch (...) {
        interp::Caught e(c);
        if (!leave(c, exit, e.value())) e.reraise();
        return;
    }
    leave(c, exit, py::handle());
}

// with transaction.atomic(): steps()
template <class Steps>
void atomic(Call &c, Steps &&steps) {
    py::object block = c.attr(interp::import_from(c.rt, "django.db", "transaction"), "atomic")();
    with_block(c, block, [&](py::handle) { std::forward<Steps>(steps)(); });
}

// model.objects.select_for_update(no_key=True).filter(pk=pk).exists(): whether the row
// is stored, locked until the transaction ends.
bool lock_row(Call &c, py::handle model, py::handle pk);

// model.objects.select_for_update().filter(pk=pk).exists(): the same, locked as for the
// row's deletion.
bool lock_row_to_delete(Call &c, py::handle model, py::handle pk);

// query.select_for_update(no_key=True).first(): the first row of the query as stored
// now, locked until the transaction ends; None when none is stored.
py::object lock_first(Call &c, py::handle query);

// The row as stored now, read again by its key and locked until the transaction ends;
// None when it is stored no more.
py::object read_locked(Call &c, py::handle row);

// row.delete(); true when it removed the row itself, not only rows tied to it (another
// request removed it first otherwise).
bool delete_row(Call &c, py::handle row);

// row.name = value, stored by type(row).objects.filter(pk=row.pk).update(name=value);
// true when the row was still stored (a save would have inserted it again).
bool update_stored(Call &c, py::handle row, const char *name, py::handle value);

// The row as the database holds it now; `row` itself when it is stored no more.
py::object read_back(Call &c, py::handle row);

}  // namespace transaction
}  // namespace connectors_helper
