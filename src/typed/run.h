// The state of one typed decode besides the decoder's context: the plan, and
// the refusal being carried up. A refusal is a message where the value did
// not fit, the steps of its path pushed by each container on the way up
// (innermost first, built only on failure) and the byte offset of the value
// when the walk knew it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/membuf.h"
#include "typed/plan.h"
#include "vorn_native/decoder/context.h"

namespace vorn::typed {

// Values nested deeper than this under conversion are refused ("Nesting too
// deep"), as the Python converter refuses what passes its recursion limit:
// the input holds 512 levels, references can copy values deeper.
inline constexpr int kMaxConvertDepth = 1000;

class Run {
 public:
  explicit Run(const Plan& of) noexcept : plan(of) {}

  const Plan& plan;
  bool refused = false;
  // The field values of the records being built, a frame per record.
  MemBuf<PyObject*> scratch;

  // Records a refusal; the readers' way to fail: `return run.refuse(...)`.
  Failed refuse(std::string message) {
    refused = true;
    message_ = std::move(message);
    steps_.clear();
    offset_ = -1;
    deep_ = false;
    return {};
  }
  Failed refuse_too_deep() {
    refuse("Nesting too deep for a typed decode");
    deep_ = true;  // at `$`, as the Python converter says it
    return {};
  }
  // A container's step of the path, when a refusal passes through it.
  void step(std::string step) {
    if (refused && !deep_) steps_.push_back(std::move(step));
  }
  void item_step(size_t index) {
    if (refused && !deep_) steps_.push_back("[" + std::to_string(index) + "]");
  }
  size_t steps() const noexcept { return steps_.size(); }
  // The offset of the value refused, if no step has been added since the
  // refusal (the value at `at` is the one refused) and none is known.
  void offset_at(size_t steps_before, uint64_t at) noexcept {
    if (refused && steps_.size() == steps_before && offset_ < 0) offset_ = int64_t(at);
  }

  // Raises the ValidationError of the refusal. Always null.
  PyObject* raise() const;

 private:
  std::string message_;
  std::vector<std::string> steps_;
  int64_t offset_ = -1;
  bool deep_ = false;
};

// The positions of a record's field values in the run's scratch: a frame that
// records nest in, released (with what it still holds) when it ends.
class ScratchFrame {
 public:
  ScratchFrame(Run& run, size_t count) noexcept : run_(run), base_(run.scratch.size()) {
    ok_ = run.scratch.resize(base_ + count, nullptr);
  }
  ~ScratchFrame() {
    for (size_t i = base_; i < run_.scratch.size(); ++i) Py_XDECREF(run_.scratch[i]);
    run_.scratch.truncate(base_);
  }
  ScratchFrame(const ScratchFrame&) = delete;
  ScratchFrame& operator=(const ScratchFrame&) = delete;
  bool ok() const noexcept { return ok_; }
  PyObject*& at(size_t i) noexcept { return run_.scratch[base_ + i]; }
  PyObject** values() noexcept { return run_.scratch.data() + base_; }

 private:
  Run& run_;
  size_t base_;
  bool ok_;
};

// "Expected `{label}`, got `{kind of value}`" (value borrowed).
Failed refuse_expected(Run& run, std::string_view label, PyObject* value);

}  // namespace vorn::typed
