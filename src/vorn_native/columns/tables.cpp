/*
 * Reads either table encoding into a RowFiller, then makes the list of row dicts only once every
 * column body has been read.
 */
#include "vorn_native/columns/tables.h"

#include "vorn_native/columns/row_filler.h"
#include "vorn_native/columns/table_body.h"

namespace vorn {

PyObject* read_row_table(DecodeContext& c, int depth) {
  RowFiller rows;
  if (!read_row_table_into(c, depth, rows)) return nullptr;
  return rows.finish(c);
}

PyObject* read_column_table(DecodeContext& c, int depth) {
  RowFiller rows;
  if (!read_column_table_into(c, depth, rows)) return nullptr;
  return rows.finish(c);
}

}  // namespace vorn
