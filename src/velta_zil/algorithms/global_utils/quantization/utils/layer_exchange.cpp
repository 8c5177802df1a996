// layer_exchange: hands the torch Linear found at a dotted path below a module
// to a replacement function, together with its parent and attribute name. The
// replacement function builds and installs the new layer; this module knows
// nothing of any number format.
#include "zilkit.hpp"

#include <string>
#include <vector>

using namespace kit;
namespace nb = nanobind;

namespace {

const char* const kDoc =
    "Exchange the `torch.nn.Linear` at `path` below `module`.\n\n"
    "The path's names are looked up one after another as attributes; when the object at the end is a\n"
    "`torch.nn.Linear` (subclasses included), `quantize_linear_layer_fn` is called with its parent, the\n"
    "last name of the path and the entries of `kwargs` as keyword arguments, and installs the new layer\n"
    "itself. Anything else at the end of the path is left alone. Returns None.";

std::vector<std::string> split_dots(const std::string& path) {
    // A plain split: empty names (leading, trailing or doubled dots) stay, and
    // their lookup fails like any other missing attribute.
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        if (dot == std::string::npos) {
            names.push_back(path.substr(start));
            return names;
        }
        names.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

object layer_exchange(Call& c) {
    handle module = c["module"];
    handle fn = c["quantize_linear_layer_fn"];
    object path = as_str(c["path"], "path");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    std::string text = str_of(path);
    if (text.empty()) raise(PyExc_ValueError, cat("Unexpected empty path: ", text));

    std::vector<std::string> names = split_dots(text);
    object parent = nb::borrow(module);
    for (size_t i = 0; i + 1 < names.size(); ++i) parent = get_attr(parent, names[i].c_str());
    const std::string& child_name = names.back();
    object child = get_attr(parent, child_name.c_str());

    // Fetched through torch at call time, so the class is whatever torch holds now.
    object linear = get_attr(get_attr(c.g("torch"), "nn"), "Linear");
    if (instance_of(child, linear)) {
        // PyObject_Call copies the keywords into the callee's frame: the dict
        // given here (the shared default included) is never changed.
        call_obj(fn, nb::make_tuple(parent, nb::str(child_name.c_str())), kwargs);
    }
    return nb::none();
}

}  // namespace

NB_MODULE(layer_exchange, m) {
    Module mod(m);
    mod.import("torch").from("typing", {"Any", "Callable", "Dict"});
    // The default of `kwargs`: one dictionary for the life of the module,
    // shared by every call that omits it (and never written to).
    mod.attr("_NO_KWARGS", nb::dict());
    mod.def("layer_exchange",
            "module: torch.nn.Module, quantize_linear_layer_fn: Callable, path: str = '', "
            "kwargs: Dict[str, Any] = _NO_KWARGS",
            layer_exchange, kDoc,
            {{"torch", mod.get("torch")},
             {"Callable", mod.get("Callable")},
             {"Dict", mod.get("Dict")},
             {"Any", mod.get("Any")},
             {"_NO_KWARGS", mod.get("_NO_KWARGS")}});
}
