// How torch's compiler sees native functions.
//
// torch.compile(module) first asks TorchDynamo whether the module's `forward`
// is code it would trace, and Dynamo decides by the file the code comes from,
// read with inspect.getfile. That knows Python functions only: for a native
// function bound as a module's forward (a helper's backbone call installed on
// the backbone) it finds no file, and Dynamo fails an assertion before
// compiling anything. Dynamo's file lookup is taught the answer for native
// functions and their bound methods: the file of their stub code. The forward
// then counts as an ordinary callable: the native call runs as it is (a graph
// break, as for any code Dynamo cannot trace), and the Python code it calls is
// compiled as usual.
//
// Torch is not imported for this: the lookup is taught once Dynamo is there,
// at the first binding of a native function after that (a helper binds its
// method when it installs it). The package's own import brings Dynamo in
// (diffusers imports it), so it is there before any helper is installed.
#include "zilkit.hpp"

#include "kit_internal.hpp"

namespace kit {

namespace {

// Keeps one taught lookup per interpreter, whichever module teaches it.
const char* kLookupKey = "velta_zil.zilkit.dynamo_getfile.v1";

bool is_native(handle fn) { return Py_TYPE(fn.ptr()) == (PyTypeObject*)function_type().ptr(); }

object make_lookup(object dynamo_getfile) {
    nb::dict globals;
    globals["__name__"] = "velta_zil.zilkit";
    Impl impl = [dynamo_getfile](Call& c) -> object {
        handle obj = c["obj"];
        handle fn = PyMethod_Check(obj.ptr()) ? handle(PyMethod_GET_FUNCTION(obj.ptr())) : obj;
        if (is_native(fn)) return get_attr(get_attr(fn, KIT_ID("__code__")), KIT_ID("co_filename"));
        return dynamo_getfile(obj);
    };
    return make_function("getfile", "getfile", "obj", std::move(impl), globals,
                         "Dynamo's source file lookup, answering for native functions and their bound methods "
                         "with the file of their stub code.");
}

}  // namespace

void present_to_compiler() {
    // Per extension module: each links its own copy of the toolkit.
    static bool presented = false;
    if (presented) return;
    PyObject* found = PyImport_GetModule(KIT_ID("torch._dynamo.trace_rules").ptr());
    if (!found) {
        if (PyErr_Occurred()) rethrow();
        return;
    }
    object rules = steal(found);
    object current = get_attr(rules, KIT_ID("getfile"), nb::none());
    if (is_none(current)) return;  // still being imported
    static PyObject* cached = nullptr;
    handle lookup = per_interpreter(cached, kLookupKey, [&]() { return make_lookup(current); });
    if (!current.is(lookup)) set_attr(rules, KIT_ID("getfile"), lookup);
    presented = true;
}

}  // namespace kit
