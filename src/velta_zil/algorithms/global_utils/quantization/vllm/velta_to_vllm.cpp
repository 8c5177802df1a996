// velta_to_vllm: records, in a saved checkpoint's "config.json", the name of
// the quantization method a serving engine such as vLLM is to load it with.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Set `quantization_config.quant_method` in the \"config.json\" of `model_path` to `quant_method`.\n\n"
    "Every other value of the file stays as it is; the file is written back as JSON indented by 2 spaces.\n"
    "The new file is written beside the old one and moved over it, so a failure never leaves a truncated\n"
    "configuration.";

object patch_quantization_name(Call& c) {
    object model_path = as_str(c["model_path"], "model_path");
    object quant_method = as_str(c["quant_method"], "quant_method");
    object os = c.g("os");
    object json = c.g("json");
    object config_path = os.attr("path").attr("join")(model_path, "config.json");

    object document;
    with(c.g("open")(config_path, "r", "encoding"_a = "utf-8"), [&](handle file) -> object {
        document = json.attr("load")(file);
        return nb::none();
    });
    // A missing member is appended after the last one; an existing one keeps its place.
    object settings = get_item(document, "quantization_config");
    if (PyObject_SetItem(settings.ptr(), nb::str("quant_method").ptr(), quant_method.ptr()) != 0) rethrow();

    // Written to a temporary file in the same directory, then moved over the
    // original: the replacement is atomic, so the old configuration survives
    // any failure while writing.
    object directory = os.attr("path").attr("dirname")(config_path);
    object made = c.g("tempfile").attr("mkstemp")("dir"_a = directory, "prefix"_a = ".config.json.",
                                                   "suffix"_a = ".tmp");
    auto [descriptor, temporary] = unpack_pair(made);
    try {
        with(os.attr("fdopen")(descriptor, "w", "encoding"_a = "utf-8"), [&](handle file) -> object {
            json.attr("dump")(document, file, "indent"_a = 2);
            return nb::none();
        });
        // The rewritten file keeps the permissions of the one it replaces.
        object mode = c.g("stat").attr("S_IMODE")(os.attr("stat")(config_path).attr("st_mode"));
        os.attr("chmod")(temporary, mode);
        os.attr("replace")(temporary, config_path);
    } catch (nb::python_error& e) {
        // Remove the partial file without masking the original error.
        PyObject *type, *value, *traceback;
        e.restore();
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* removed = PyObject_CallMethod(os.ptr(), "unlink", "O", temporary.ptr());
        if (removed)
            Py_DECREF(removed);
        else
            PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        rethrow();
    }
    return nb::none();
}

}  // namespace

NB_MODULE(velta_to_vllm, m) {
    Module mod(m);
    mod.import("json").import("os").import("stat").import("tempfile");
    mod.def("patch_quantization_name", "model_path: str, quant_method: str", patch_quantization_name, kDoc);
}
