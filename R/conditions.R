# Every condition the package raises is built here, so that each carries
# the classes a caller can catch: `vostrel_error_<kind>` (or
# `vostrel_warning_<kind>`), then `vostrel_error` (`vostrel_warning`), then
# the base classes. Handlers can therefore catch one kind, or anything the
# package raised, without matching message text.

# A condition object of class `vostrel_<type>_<kind>`; the further fields in
# `...` (such as the argument an error is about) come after the message and
# the call, and `parent`, the condition that led to this one, last.
vostrel_condition <- function(type, message, kind, call = NULL, ..., parent = NULL) {
  fields <- list(message = message, call = call, ...)
  if (!is.null(parent)) fields$parent <- parent
  structure(
    class = c(paste0("vostrel_", type, "_", kind), paste0("vostrel_", type), type,
              "condition"),
    fields
  )
}

# Signals an error of kind `kind`. `call` is the call the message is
# reported against; by default the caller of the function that aborts.
vostrel_abort <- function(message, kind, call = caller_call(), ..., parent = NULL) {
  stop(vostrel_condition("error", message, kind, call, ..., parent = parent))
}

# Signals a warning of kind `kind`; returns its message invisibly, as
# warning() does.
vostrel_warn <- function(message, kind, call = caller_call(), ..., parent = NULL) {
  warning(vostrel_condition("warning", message, kind, call, ..., parent = parent))
}

# Signals a user interrupt that the package caught on its way (a sweep's
# chunk evaluated where the future framework would swallow it) as R's own
# `interrupt` condition: a caller's `tryCatch(interrupt = )` sees it, and
# without a handler the evaluation ends as after Ctrl-C.
vostrel_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "", call = NULL)))
  invokeRestart("abort")
}

# ---- the call a condition reports -------------------------------------
#
# Exported functions report their own call, `current_call()`, and hand it
# to the helpers that check their arguments; a helper that is not handed
# one reports the function that called it, `caller_call()`. Both follow the
# chain of callers rather than counting frames, so that they give the same
# answer when evaluated lazily as a default argument, deeper in the stack.

# The call of the function that evaluates `current_call()`.
current_call <- function() {
  frame_call(sys.parent(1L))
}

# The call of the function that called the one evaluating `caller_call()`
# (`n` generations further up for n > 1); NULL at the top level.
caller_call <- function(n = 1L) {
  frame_call(sys.parent(n + 1L))
}

frame_call <- function(frame) {
  if (frame == 0L) NULL else sys.call(frame)
}
