// Mirrors the zil algorithms' compatibility declarations into the base
// algorithms they name or tag, so every pairing is declared on both sides.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

// An algorithm counts as zil when its `__module__` starts with "velta_zil"; an object without
// `__module__` falls back to an empty string and so counts as a base algorithm.
bool is_zil(handle algorithm) {
    object module = get_attr(algorithm, KIT_ID("__module__"), nb::str(""));
    return truthy(get_attr(module, "startswith")("velta_zil"));
}

// A string target stands for that one name, an AlgorithmTag for every name the registry lists
// under it, and any other entry for nothing. Names missing from the map are skipped quietly, so an
// unregistered name such as "fp8" yields an empty list; only an error raised by the lookup itself
// propagates.
object resolve_compatibility_target(Call& c) {
    handle registry = c["registry"], registry_map = c["registry_map"], target = c["target"];
    // The lookups below go straight to PyDict_GetItemWithError, which needs a real dict.
    if (!PyDict_Check(registry_map.ptr()))
        raise(PyExc_TypeError, cat("The registry map must be a dict, got ", handle((PyObject*)Py_TYPE(registry_map.ptr()))));
    object names;
    if (PyUnicode_Check(target.ptr()))
        names = nb::make_tuple(target);
    else if (instance_of(target, c.g("AlgorithmTag")))
        names = get_attr(registry, "get_algorithms_by_tag")(target);
    else
        names = nb::tuple();  // neither a name nor a group: nothing to resolve
    nb::list found;
    for (handle name : names) {
        // The result is a borrowed reference, hence nb::borrow before it is stored.
        PyObject* algorithm = PyDict_GetItemWithError(registry_map.ptr(), name.ptr());
        if (algorithm)
            found.append(nb::borrow(algorithm));
        else if (PyErr_Occurred())
            rethrow();
    }
    return found;
}

// Appends `name` to the `side` list of every base algorithm that `entries` resolve to.
void mirror(Call& c, handle registry, handle registry_map, handle algorithm, handle name, handle entries,
            const char* side) {
    object resolve = c.g("_resolve_compatibility_target");
    for (handle entry : nb::list(entries)) {
        for (handle candidate : resolve(registry, registry_map, entry)) {
            // Other zil algorithms are skipped because their own lists are mirrored when the outer
            // loop reaches them.
            if (is_none(candidate) || candidate.is(algorithm) || is_zil(candidate)) continue;
            object target_list = get_attr(candidate, side);
            // A name already listed is not appended again, so calling extend_compatibility twice
            // adds nothing new.
            if (PySequence_Contains(target_list.ptr(), name.ptr()) == 1) continue;
            get_attr(target_list, "append")(name);
        }
    }
}

object extend_compatibility(Call& c) {
    handle registry = c["registry"];
    // The registry's `_registry` maps each name to its algorithm class; these names are what gets
    // appended.
    object registry_map = get_attr(registry, "_registry");
    for (handle pair : get_attr(registry_map, "items")()) {
        object name = nb::borrow(pair[0]), algorithm = nb::borrow(pair[1]);
        if (!is_zil(algorithm)) continue;
        object before = get_attr(algorithm, "compatible_before");
        object after = get_attr(algorithm, "compatible_after");
        // The sides swap: if zil algorithm Z lists base B in compatible_before, then B gains Z in
        // compatible_after, and the reverse holds for Z's compatible_after.
        mirror(c, registry, registry_map, algorithm, name, before, "compatible_after");
        mirror(c, registry, registry_map, algorithm, name, after, "compatible_before");
    }
    return nb::none();
}

}  // namespace

NB_MODULE(compatibility, m) {
    Module mod(m);
    // AlgorithmTag lands in the module globals, where the resolver reads it through c.g.
    mod.from("typing", {"TYPE_CHECKING", "Any"}).from("velta.algorithms.base.tags", {"AlgorithmTag"});
    mod.def("extend_compatibility", "registry", extend_compatibility,
            "Append each zil algorithm's name to the opposite compatibility list of every base algorithm its "
            "own lists name or tag.");
    mod.def("_resolve_compatibility_target", "registry, registry_map, target", resolve_compatibility_target,
            "The registered algorithms that one compatibility entry (a name or a tag) stands for.");
}
