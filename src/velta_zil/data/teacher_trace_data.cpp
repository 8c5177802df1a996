// Teacher traces for distillation: runs a teacher pipeline once per caption
// while a recording wrapper stands in for its denoiser's `forward`, stores the
// latent input and output of every denoiser call in one file per caption, and
// then serves those files as a data module.
//
// Directory layout under `save_path`: "parameters.json" (the teacher's extra
// keywords and the root seed) and "train", "val", "test" with 0.pt, 1.pt, ...
// in caption order. Every file is written under a temporary name beside its
// final one and moved into place, so an interrupted run never leaves a
// truncated file that a rerun would skip; sample files are read back with
// `weights_only=True`, so a file planted in the directory cannot run code.
#include "zilkit.hpp"
#include "../algorithms/global_utils/recovery/recovery_common.hpp"

#include <nanobind/stl/string.h>

#include <memory>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

PyObject* g_module_dict = nullptr;

constexpr long long kSeedBound = 4294967295LL;  // exclusive upper bound of every seed
const char* const kSubsets[] = {"train", "val", "test"};
const char* const kSplitNames[] = {"training", "validation", "test"};

using recovery::new_generator;
using recovery::try_finally;

object path_join(handle base, handle name) { return steal(PyNumber_TrueDivide(base.ptr(), name.ptr())); }

// Writes through a temporary file in the same directory, then moves it into
// place; the temporary file is removed when writing fails.
void write_atomically(Call& c, handle path, const std::function<void(handle)>& write) {
    object name = get_attr(path, "name");
    object tmp = get_attr(path, "with_name")(nb::str(cat(".", name, ".partial").c_str()));
    try {
        write(tmp);
    } catch (nb::python_error&) {
        get_attr(tmp, "unlink")("missing_ok"_a = true);
        throw;
    }
    get_attr(c.g("os"), "replace")(tmp, path);
}

// ---------------------------------------------------------------- seeds

object get_random_seed(Call& c) {
    object draw = get_attr(c.g("torch"), "randint")(0, kSeedBound, nb::make_tuple(1), "generator"_a = c["generator"]);
    return get_attr(draw, "item")();
}

// ---------------------------------------------------------------- recorder

object helper_init(Call& c) {
    handle self = c.self();
    auto [denoiser, attr_name] = unpack_pair(c.g("get_denoiser_attr")(c["pipeline"]));
    (void)attr_name;
    if (is_none(denoiser)) raise(PyExc_ValueError, "Could not find a denoiser in the pipeline.");
    set_attr(self, "denoiser", denoiser);
    // Built while `forward` is still the denoiser's own, whose signature names the latent.
    set_attr(self, "latent_extractor_fn", c.g("get_latent_extractor_fn")(c["pipeline"]));
    set_attr(self, "original_forward", get_attr(denoiser, "forward"));
    set_attr(self, "inputs", nb::list());
    set_attr(self, "outputs", nb::list());
    return nb::none();
}

object helper_new_sample(Call& c) {
    set_attr(c.self(), "inputs", nb::list());
    set_attr(c.self(), "outputs", nb::list());
    return nb::none();
}

object helper_get_sample(Call& c) {
    object stack = get_attr(c.g("torch"), "stack");
    return nb::make_tuple(stack(get_attr(c.self(), "inputs"), "dim"_a = 0),
                          stack(get_attr(c.self(), "outputs"), "dim"_a = 0));
}

// The latent output of a denoiser call: "sample" when the call asked for an
// output object, else element 0.
object latent_output(handle output, handle kwargs) {
    handle flag = kwarg(kwargs, KIT_ID("return_dict"));
    if (flag.is_valid() && truthy(flag)) return get_item(output, "sample");
    return steal(PySequence_GetItem(output.ptr(), 0));
}

object helper_enable(Call& c) {
    object helper = nb::borrow(c.self());
    object denoiser = get_attr(helper, "denoiser");
    object recording = make_function(
        "recording_forward", "InternalStateCollectionHelper.enable.<locals>.recording_forward", "*args, **kwargs",
        [helper](Call& call) -> object {
            nb::tuple args = call.varargs();
            nb::dict kwargs = call.varkw();
            object latent = get_attr(helper, KIT_ID("latent_extractor_fn"))(args, kwargs);
            get_attr(get_attr(helper, KIT_ID("inputs")), KIT_ID("append"))(latent);
            object output = call_obj(get_attr(helper, KIT_ID("original_forward")), args, kwargs);
            get_attr(get_attr(helper, KIT_ID("outputs")), KIT_ID("append"))(latent_output(output, kwargs));
            return output;
        },
        handle(g_module_dict));
    object wrapped = get_attr(c.g("functools"), "wraps")(get_attr(denoiser, "forward"))(recording);
    set_attr(denoiser, "forward", wrapped);
    return nb::none();
}

object helper_disable(Call& c) {
    set_attr(get_attr(c.self(), "denoiser"), "forward", get_attr(c.self(), "original_forward"));
    return nb::none();
}

// ---------------------------------------------------------------- dataset

object dataset_init(Call& c) {
    handle self = c.self();
    set_attr(self, "path", c["path"]);
    handle filenames = c["filenames"];
    if (is_none(filenames)) {
        // Every entry, in the order the directory listing gives them.
        nb::list names;
        for (handle entry : get_attr(c.g("Path")(c["path"]), "iterdir")()) names.append(get_attr(entry, "name"));
        set_attr(self, "filenames", names);
    } else {
        set_attr(self, "filenames", filenames);
    }
    return nb::none();
}

object dataset_len(Call& c) { return nb::int_(length(get_attr(c.self(), "filenames"))); }

object dataset_getitem(Call& c) {
    handle self = c.self();
    object name = get_item(get_attr(self, "filenames"), c["idx"]);
    object file = path_join(c.g("Path")(get_attr(self, "path")), name);
    object sample = get_attr(c.g("torch"), "load")(file, "weights_only"_a = true);
    return nb::make_tuple(get_item(sample, "caption"), get_item(sample, "inputs"), get_item(sample, "outputs"),
                          get_item(sample, "seed"));
}

object collate_fn(Call& c) {
    nb::list captions, inputs, outputs, seeds;
    for (handle sample : c["samples"]) {
        captions.append(get_item(sample, nb::int_(0)));
        inputs.append(get_item(sample, nb::int_(1)));
        outputs.append(get_item(sample, nb::int_(2)));
        seeds.append(get_item(sample, nb::int_(3)));
    }
    object stack = get_attr(c.g("torch"), "stack");
    return nb::make_tuple(captions, stack(inputs, "dim"_a = 0), stack(outputs, "dim"_a = 0), seeds);
}

// ---------------------------------------------------------------- data module

object module_init(Call& c) {
    handle self = c.self();
    handle pipeline = c["pipeline"];
    set_attr(self, "pipeline", pipeline);
    set_attr(self, "pipeline_kwargs", c["pipeline_kwargs"]);
    // Fails before any file is touched when the pipeline has no denoiser.
    set_attr(self, "collection_helper", c.g("InternalStateCollectionHelper")(pipeline));
    set_attr(self, "caption_datamodule", c["caption_datamodule"]);
    object save_path = c.g("Path")(c["save_path"]);
    set_attr(self, "save_path", save_path);

    object seed = nb::borrow(c["seed"]);
    if (is_none(seed)) {
        object parameters = path_join(save_path, nb::str("parameters.json"));
        if (truthy(get_attr(parameters, "exists")())) {
            object text = get_attr(parameters, "read_text")();
            object value = get_item(get_attr(c.g("json"), "loads")(text), "seed");
            // A JSON true is no seed, although Python counts bools as ints.
            if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
                raise(PyExc_ValueError,
                      cat("Seed must be an integer, but got ", value, " from the parameters.json file."));
            seed = value;
        } else {
            seed = c.g("_get_random_seed")();
        }
    }
    set_attr(self, "seed", seed);

    object root = new_generator(c, seed);
    object draw = c.g("_get_random_seed");
    nb::dict loader_generators, seed_generators;
    for (const char* subset : kSubsets) loader_generators[subset] = new_generator(c, draw(root));
    for (const char* subset : kSubsets) seed_generators[subset] = new_generator(c, draw(root));
    set_attr(self, "dataloader_generators", loader_generators);
    set_attr(self, "seed_making_generators", seed_generators);

    object lists = call_method(KIT_ID("prepare_distillation_dataset"), {self});
    object seq = steal(PySequence_Tuple(lists.ptr()));
    if (PyTuple_GET_SIZE(seq.ptr()) != 3)
        raise(PyExc_ValueError, cat("expected 3 lists of file names, got ", (long long)PyTuple_GET_SIZE(seq.ptr())));
    object dataset = c.g("DiffusionDistillationDataset");
    object train = dataset(path_join(save_path, nb::str("train")), seq[0]);
    object val = dataset(path_join(save_path, nb::str("val")), seq[1]);
    object test = dataset(path_join(save_path, nb::str("test")), seq[2]);
    c.super_attr(KIT_ID("__init__"))("train_ds"_a = train, "val_ds"_a = val, "test_ds"_a = test,
                                     "collate_fn"_a = get_attr(dataset, "collate_fn"), "dataloader_args"_a = nb::dict());
    return nb::none();
}

object prepare_distillation_dataset(Call& c) {
    handle self = c.self();
    object pipeline = get_attr(self, "pipeline");
    object helper = get_attr(self, "collection_helper");
    if (is_none(pipeline) || is_none(helper))
        raise(PyExc_ValueError, "prepare_distillation_dataset() can only be called once.");

    // Serialised before any file is opened: a keyword that JSON cannot hold
    // fails here, leaving the directory and the pipeline as they were.
    nb::dict parameters;
    parameters["pipeline_kwargs"] = get_attr(self, "pipeline_kwargs");
    parameters["seed"] = get_attr(self, "seed");
    object parameters_text = get_attr(c.g("json"), "dumps")(parameters);

    // Every split is recorded: a missing one is refused before the teacher
    // runs, not found when its turn comes after the others were recorded.
    object source = get_attr(self, "caption_datamodule");
    // Distillation trains on the training captions. Said here, before torch
    // refuses to shuffle an empty list or the teacher runs on the others.
    object train_captions = get_attr(source, "train_ds", nb::none());
    if (!is_none(train_captions) && recovery::is_empty(train_captions))
        raise(PyExc_ValueError,
              "Cannot record teacher traces: the caption data module's training split has no captions. "
              "Distillation trains on them: give at least one training caption.");
    object generators = get_attr(self, "dataloader_generators");
    nb::list loaders;
    std::string missing, missing_loaders;
    int n_missing = 0;
    for (size_t i = 0; i < 3; ++i) {
        object loader =
            get_attr(source, cat(kSubsets[i], "_dataloader").c_str())("generator"_a = get_item(generators, kSubsets[i]));
        if (is_none(loader)) {
            missing += cat(n_missing ? " and " : "", kSplitNames[i]);
            missing_loaders += cat(n_missing ? ", " : "", kSubsets[i], "_dataloader()");
            ++n_missing;
        }
        loaders.append(loader);
    }
    if (n_missing)
        raise(PyExc_ValueError, cat("Cannot record teacher traces: the caption data module has no ", missing,
                                    n_missing > 1 ? " splits (" : " split (", missing_loaders,
                                    " gave None). Every split is recorded: give [] for a split without captions."));

    call_method(KIT_ID("enable"), {helper});
    object saved = nb::none();
    nb::list names;
    // The recording forward and the progress bar are put back whatever
    // happens, so the user's pipeline keeps generating normally.
    try_finally(
        [&]() -> int {
            // A shallow copy of the current settings, to hand back at the end.
            saved = nb::dict();
            if (has_attr(pipeline, "_progress_bar_config"))
                saved = c.g("dict")(get_attr(pipeline, "_progress_bar_config"));
            get_attr(pipeline, "set_progress_bar_config")("disable"_a = true);
            object save_path = get_attr(self, "save_path");
            get_attr(save_path, "mkdir")("parents"_a = true, "exist_ok"_a = true);
            write_atomically(c, path_join(save_path, nb::str("parameters.json")),
                             [&](handle tmp) { get_attr(tmp, "write_text")(parameters_text); });
            for (size_t i = 0; i < 3; ++i)
                names.append(call_method(KIT_ID("_prepare_one_dataset"), {self, loaders[i], nb::str(kSubsets[i])}));
            return 0;
        },
        [&]() {
            if (!is_none(saved)) {
                object settings = c.g("dict")(saved);
                call_obj(get_attr(pipeline, "set_progress_bar_config"), nb::tuple(), settings);
            }
            call_method(KIT_ID("disable"), {helper});
        });
    // The data module keeps no reference to the teacher.
    set_attr(self, "collection_helper", nb::none());
    set_attr(self, "pipeline", nb::none());
    return nb::make_tuple(names[0], names[1], names[2]);
}

object prepare_one_dataset(Call& c) {
    handle self = c.self();
    object subdir = nb::borrow(c["subdir_name"]);
    get_attr(path_join(get_attr(self, "save_path"), subdir), "mkdir")("parents"_a = true, "exist_ok"_a = true);
    object bar = c.g("tqdm")(c["dataloader"], "desc"_a = nb::str(cat("Prepare ", subdir, " distillation dataset").c_str()));
    nb::list names;
    for (handle batch : bar) {
        object head = get_item(batch, nb::int_(0));
        object captions = PyUnicode_Check(head.ptr()) ? nb::borrow(batch) : head;
        for (handle caption : captions) {
            object name = nb::str(cat(length(names), ".pt").c_str());
            call_method(KIT_ID("_prepare_one_sample"), {self, name, caption, subdir});
            names.append(name);
        }
    }
    return names;
}

object prepare_one_sample(Call& c) {
    handle self = c.self();
    object pipeline = get_attr(self, "pipeline");
    object helper = get_attr(self, "collection_helper");
    if (is_none(pipeline) || is_none(helper))
        raise_with(PyExc_AssertionError, nb::str("prepare_one_sample() can only be called once."));
    handle subdir = c["subdir_name"];
    // Drawn before the existence test, so the n-th caption gets the same seed
    // in every run with the same root seed.
    object seed = c.g("_get_random_seed")(get_item(get_attr(self, "seed_making_generators"), subdir));
    object path = path_join(path_join(get_attr(self, "save_path"), subdir), c["filename"]);
    if (truthy(get_attr(path, "exists")())) return nb::none();

    call_method(KIT_ID("new_sample"), {helper});
    nb::dict kwargs;
    kwargs["generator"] = new_generator(c, seed);
    for (auto [key, value] : nb::borrow<nb::dict>(get_attr(self, "pipeline_kwargs"))) {
        if (contains(kwargs, key))
            raise(PyExc_TypeError, cat(class_name(pipeline), " object got multiple values for keyword argument '",
                                       key, "'"));
        kwargs[key] = value;
    }
    call_obj(pipeline, nb::make_tuple(c["caption"]), kwargs);
    auto [inputs, outputs] = unpack_pair(call_method(KIT_ID("get_sample"), {helper}));
    nb::dict sample;
    sample["caption"] = c["caption"];
    sample["inputs"] = inputs;
    sample["outputs"] = outputs;
    sample["seed"] = seed;
    object save = get_attr(c.g("torch"), "save");
    write_atomically(c, path, [&](handle tmp) { save(sample, tmp); });
    return nb::none();
}

}  // namespace

NB_MODULE(teacher_trace_data, m) {
    Module mod(m);
    g_module_dict = mod.dict().ptr();
    mod.import("functools")
        .import("json")
        .import("os")
        .from("pathlib", {"Path"})
        .import("torch")
        .from("torch.utils.data", {"Dataset", "DataLoader"})
        .from("tqdm", {"tqdm"})
        .from("velta.data.velta_datamodule", {"VeltaDataModule"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.latent_arg_access",
              {"get_latent_extractor_fn"})
        .from("velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.utils", {"get_denoiser_attr"});

    mod.def("_get_random_seed", "generator=None", get_random_seed,
            "One seed drawn uniformly from 0 up to but excluding 4294967295 (torch's global generator when "
            "`generator` is None).");

    {
        ClassDef cls(mod, "DiffusionDistillationDataset", {mod.get("Dataset")},
                     "The recorded samples of one subset directory: (caption, inputs, outputs, seed).");
        cls.def("__init__", "self, path, filenames=None", dataset_init)
            .def("__len__", "self", dataset_len)
            .def("__getitem__", "self, idx", dataset_getitem, "The sample file's caption, inputs, outputs and seed.")
            .def_static("collate_fn", "samples", collate_fn,
                        "Batch samples into (captions, stacked inputs, stacked outputs, seeds).");
        cls.build();
    }
    {
        ClassDef cls(mod, "InternalStateCollectionHelper", {},
                     "Records the latent input and output of every call of a pipeline's denoiser.");
        cls.def("__init__", "self, pipeline", helper_init)
            .def("new_sample", "self", helper_new_sample, "Start recording a new pipeline run.")
            .def("get_sample", "self", helper_get_sample,
                 "The recorded inputs and outputs of the current run, each stacked along a new dimension 0.")
            .def("enable", "self", helper_enable, "Install the recording forward on the denoiser.")
            .def("disable", "self", helper_disable, "Put the denoiser's own forward back.");
        cls.build();
    }
    {
        ClassDef cls(mod, "DiffusionDistillationDataModule", {mod.get("VeltaDataModule")},
                     "Records a teacher pipeline's denoiser traces for every caption of a caption data module, "
                     "and serves them as a data module.");
        object no_grad = get_attr(mod.get("torch"), "no_grad")();
        cls.def("__init__", "self, pipeline, caption_datamodule, save_path='distillation_data', seed=None, "
                            "pipeline_kwargs={}",
                module_init)
            .def("prepare_distillation_dataset", "self", prepare_distillation_dataset,
                 "Record the training, validation and test subsets; returns their lists of file names.")
            .def("_prepare_one_dataset", "self, dataloader, subdir_name", prepare_one_dataset,
                 "Record every caption of one caption loader; returns the file names.")
            .def_decorated("_prepare_one_sample", "self, filename, caption, subdir_name", prepare_one_sample, no_grad,
                           false, "Run the teacher on one caption and store its denoiser calls.");
        cls.build();
    }
}
