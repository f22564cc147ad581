/*
 * Measures a text in characters and offers the result as a data source. Read decodes the
 * configuration into lengthModel, adds the count and writes the same model out as state, so the
 * input text is kept beside its length. The names in the Fields table are those of the attributes
 * in Schema.
 */
#include <cstdint>
#include <string>

#include "framework/model.h"
#include "toy.h"

namespace toy {

namespace fw = tfplugin::framework;

namespace {

struct lengthModel {
  fw::StringValue Text{};   // text
  fw::Int64Value Length{};  // length

  static const fw::ModelTable<lengthModel>& Fields() {
    static const fw::ModelTable<lengthModel> table{
        {"text", &lengthModel::Text},
        {"length", &lengthModel::Length},
    };
    return table;
  }
};

// Characters, not bytes: every byte but UTF-8's continuation bytes starts one.
int64_t CountCharacters(const std::string& text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx. "né" is the bytes 6E C3 A9: the first two count,
    // A9 & C0 is 80 and is skipped, which gives 2. A combining accent is a code point of its own
    // and counts separately.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

class lengthDataSource final : public fw::DataSource {
 public:
  void Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_length";
  }

  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{
        .markdown_description = "The length of a text, in characters.",
        .attributes = {
            {"text",
             fw::StringAttribute{.required = true, .markdown_description = "The text to measure."}},
            {"length", fw::Int64Attribute{.computed = true,
                                          .markdown_description = "Its length in characters."}},
        }};
  }

  void Read(std::stop_token, const fw::DataSourceReadRequest& req,
            fw::DataSourceReadResponse& resp) override {
    lengthModel data;
    resp.diagnostics.Append(req.config.Get(data));
    // Leaves the state unset when the configuration could not be decoded.
    if (resp.diagnostics.HasError()) return;
    data.Length = fw::Int64Known(CountCharacters(data.Text.ValueString()));
    resp.diagnostics.Append(resp.state.Set(data));
  }
};

}  // namespace

std::unique_ptr<fw::DataSource> NewLengthDataSource() {
  return std::make_unique<lengthDataSource>();
}

}  // namespace toy
