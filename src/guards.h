// R API calls that can raise an R error, each run under Rcpp::unwindProtect.
// Run bare, an R error (a coercion warning that options(warn = 2) turns into
// one, memory that runs out, an ALTREP class whose methods fail) would
// longjmp over the C++ frames of the call: their destructors would not run,
// and every argument already held would stay preserved for the rest of the
// session. Under unwindProtect the error unwinds the C++ stack as an
// exception first and is resumed by the call frame.
//
// Reading an ALTREP vector is such a call: its length, its elements and its
// data pointer come from methods of its class, and a compact sequence or a
// memory-mapped vector allocates (and may fail) when its data pointer is
// first asked for. An ordinary vector is read directly, since nothing there
// can raise.
#ifndef VOSTREL_GUARDS_H
#define VOSTREL_GUARDS_H

#include <Rcpp.h>

#include <cstddef>

namespace vostrel {

// The element type R stores for RTYPE (int for logicals).
template <int RTYPE>
using Storage = typename Rcpp::traits::storage_type<RTYPE>::type;

// `x` as RTYPE: `x` itself when it has the type, an R coercion of any other
// atomic vector, and `x` unchanged when it is not atomic (Rcpp's own
// conversion then rejects it with not_compatible).
template <int RTYPE>
inline SEXP coerceGuarded(SEXP x) {
    if (TYPEOF(x) == RTYPE) return x;
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
        return Rcpp::unwindProtect([x] { return Rf_coerceVector(x, RTYPE); });
    default:
        return x;
    }
}

template <int RTYPE>
inline SEXP allocGuarded(std::size_t n) {
    const R_xlen_t len = static_cast<R_xlen_t>(n);
    return Rcpp::unwindProtect([len] { return Rf_allocVector(RTYPE, len); });
}

// The length of any R object, as R's xlength counts it.
inline R_xlen_t lengthGuarded(SEXP x) {
    if (!ALTREP(x)) return Rf_xlength(x);
    R_xlen_t n = 0;
    Rcpp::unwindProtect([x, &n] {
        n = Rf_xlength(x);
        return R_NilValue;
    });
    return n;
}

// The elements of `x`, which has type RTYPE.
template <int RTYPE>
inline Storage<RTYPE>* dataGuarded(SEXP x) {
    if (!ALTREP(x)) return static_cast<Storage<RTYPE>*>(DATAPTR(x));
    void* data = nullptr;
    Rcpp::unwindProtect([x, &data] {
        data = DATAPTR(x);
        return R_NilValue;
    });
    return static_cast<Storage<RTYPE>*>(data);
}

// Evaluates `call` in `env`. An R error there sets `failed` and gives
// R_NilValue instead of a jump, so that the caller can report it as its own
// exception; any other jump (an interrupt, a restart) still unwinds the C++
// frames first. The value is not protected.
inline SEXP evalCatchingError(SEXP call, SEXP env, bool& failed) {
    struct Eval {
        SEXP call, env;
    } eval{call, env};
    failed = false;
    bool* flag = &failed;
    return Rcpp::unwindProtect([&eval, flag] {
        return R_tryCatchError(
            [](void* data) -> SEXP {
                const Eval* e = static_cast<const Eval*>(data);
                return Rf_eval(e->call, e->env);
            },
            &eval,
            [](SEXP, void* data) -> SEXP {
                *static_cast<bool*>(data) = true;
                return R_NilValue;
            },
            flag);
    });
}

}  // namespace vostrel

#endif
