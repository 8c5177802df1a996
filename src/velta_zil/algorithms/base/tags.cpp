// The zil algorithm groups, added to the framework's AlgorithmTag at start-up,
// before any algorithm class body reads them.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;

namespace {

struct TagRow {
    const char* value;
    const char* description;
};

const TagRow kZilTags[] = {
    {"distiller", "Distillation trains a smaller, simpler model to mimic a larger, more complex model."},
    {"recoverer", "Recovery (experimental) restores the performance of a model after compression."},
    {"enhancer",
     "Enhancers improve the quality of the model's output. Enhancers can range from post-processing to test time "
     "compute algorithms."},
    {"distributer",
     "Distributors distribute the model or certain calculations across multiple devices, improving computational "
     "efficiency and reducing overall processing time."},
    {"decoder", "Decoders speed up autoregressive generation by changing their decoding strategy to be more "
                "parallelizable."},
    {"resampler", "Resamplers change the shape of image or video latents during generation to speed up inference."},
};

// Adds every zil group that the enumeration does not know yet; a value it
// already has keeps its own member.
object extend_zil_tags(Call& c) {
    object tags = c.g("zil_tags");
    object tag_enum = c.g("AlgorithmTag");
    object extend_enum = c.g("extend_enum");
    for (handle pair : get_attr(tags, "items")()) {
        object tag = nb::borrow(pair[0]);
        object members = get_attr(c.g("AlgorithmTag"), "_value2member_map_");
        if (PySequence_Contains(members.ptr(), tag.ptr()) == 1) continue;
        extend_enum(tag_enum, get_attr(tag, "upper")(), tag, pair[1]);
    }
    return nb::none();
}

}  // namespace

NB_MODULE(tags, m) {
    Module mod(m);
    mod.from("aenum", {"extend_enum"}).from("velta.algorithms.base.tags", {"AlgorithmTag"});
    nb::dict zil_tags;
    for (const TagRow& row : kZilTags) zil_tags[row.value] = nb::str(row.description);
    mod.attr("zil_tags", zil_tags);
    mod.def("extend_zil_tags", "", extend_zil_tags,
            "Add the zil algorithm groups to AlgorithmTag; groups it already has are left as they are.");
}
