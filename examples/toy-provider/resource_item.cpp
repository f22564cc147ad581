#include <any>
#include <charconv>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>

#include "framework/model.h"
#include "toy.h"

namespace toy {

namespace fw = tfplugin::framework;

namespace {

// `size` was a string in schema version 0 and is a number from version 1 on.
template <typename SizeValue>
struct itemModelOf {
  fw::StringValue ID{};    // id
  fw::StringValue Name{};  // name
  SizeValue Size{};        // size

  static const fw::ModelTable<itemModelOf>& Fields() {
    static const fw::ModelTable<itemModelOf> table{
        {"id", &itemModelOf::ID},
        {"name", &itemModelOf::Name},
        {"size", &itemModelOf::Size},
    };
    return table;
  }
};
using itemModelV0 = itemModelOf<fw::StringValue>;
using itemModelV1 = itemModelOf<fw::Int64Value>;
using itemModel = std::conditional_t<kItemSchemaVersion == 0, itemModelV0, itemModelV1>;

fw::Schema ItemSchema(int64_t version) {
  const std::string size_doc = "How big the item is.";
  fw::Attribute size = fw::Int64Attribute{.optional = true, .markdown_description = size_doc};
  if (version == 0) size = fw::StringAttribute{.optional = true, .markdown_description = size_doc};
  return fw::Schema{
      .version = version,
      .markdown_description = "An item that exists only in Terraform's state.",
      .attributes = {
          {"id", fw::StringAttribute{.computed = true,
                                     .markdown_description = "The prefix and the name.",
                                     .plan_modifiers = {fw::StringUseStateForUnknown()}}},
          {"name", fw::StringAttribute{.required = true,
                                       .markdown_description = "The item's name, 1 to 16 "
                                                               "characters; a new name makes a "
                                                               "new item.",
                                       .plan_modifiers = {fw::StringRequiresReplace()},
                                       .validators = {fw::StringLengthBetween(1, 16)}}},
          {"size", size},
      }};
}

// Version 0 → 1: the size's text becomes its number.
void UpgradeFromV0(const fw::UpgradeStateRequest& req, fw::UpgradeStateResponse& resp) {
  itemModelV0 old;
  resp.diagnostics.Append(req.state->Get(old));
  if (resp.diagnostics.HasError()) return;
  itemModelV1 item{.ID = old.ID, .Name = old.Name, .Size = fw::Int64Null()};
  if (old.Size.IsKnown()) {
    const std::string& text = old.Size.ValueString();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      resp.diagnostics.AddAttributeError(fw::Path::Root("size"), "Unreadable Size",
                                         "The saved size \"" + text + "\" is not a whole number.");
      return;
    }
    item.Size = fw::Int64Known(n);
  }
  resp.diagnostics.Append(resp.state.Set(item));
}

class itemResource final : public fw::Resource, public fw::ResourceWithUpgradeState {
 public:
  void Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_item";
  }

  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = ItemSchema(kItemSchemaVersion);
  }

  // Validation runs before the provider is configured: then there is no prefix yet.
  void Configure(const fw::ConfigureRequest& req, fw::ConfigureResponse&) override {
    if (const auto* prefix = std::any_cast<std::string>(&req.provider_data)) prefix_ = *prefix;
  }

  void Create(std::stop_token, const fw::CreateRequest& req, fw::CreateResponse& resp) override {
    itemModel plan;
    resp.diagnostics.Append(req.plan.Get(plan));
    if (resp.diagnostics.HasError()) return;
    plan.ID = fw::StringKnown(prefix_ + "-" + plan.Name.ValueString());
    resp.diagnostics.Append(resp.state.Set(plan));
  }

  // The state is the object: there is nothing elsewhere to refresh it from.
  void Read(std::stop_token, const fw::ReadRequest&, fw::ReadResponse&) override {}

  void Update(std::stop_token, const fw::UpdateRequest& req, fw::UpdateResponse& resp) override {
    itemModel plan;
    resp.diagnostics.Append(req.plan.Get(plan));
    if (resp.diagnostics.HasError()) return;
    resp.diagnostics.Append(resp.state.Set(plan));
  }

  void Delete(std::stop_token, const fw::DeleteRequest&, fw::DeleteResponse&) override {}

  std::map<int64_t, fw::StateUpgrader> UpgradeState() override {
    if (kItemSchemaVersion == 0) return {};
    return {{0, fw::StateUpgrader{.prior_schema = ItemSchema(0), .upgrade = UpgradeFromV0}}};
  }

 private:
  std::string prefix_ = "toy";
};

}  // namespace

std::unique_ptr<fw::Resource> NewItemResource() { return std::make_unique<itemResource>(); }

}  // namespace toy
