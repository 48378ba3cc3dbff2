// The registration table: one line per feature. Each feature lives in features/<name>.cpp and
// exposes a factory declared here.
#include "tests/rdpserver/feature.hpp"

namespace tarnhollow::test_rdp_server {

// Builds the server's set of features by calling one factory per feature and handing the caller a
// vector that owns the resulting objects, in the order of the calls below. The factories have no
// shared header, so a name or namespace that differs from the definition shows up only when
// linking.
std::unique_ptr<Feature> make_paint_feature();
std::unique_ptr<Feature> make_reactivation_feature();
std::unique_ptr<Feature> make_display_control_feature();
std::unique_ptr<Feature> make_audio_output_feature();
std::unique_ptr<Feature> make_session_end_feature();
std::unique_ptr<Feature> make_rdpdr_feature();
std::unique_ptr<Feature> make_clipboard_feature();
std::unique_ptr<Feature> make_pointer_feature();
std::unique_ptr<Feature> make_input_feature();
std::unique_ptr<Feature> make_hostile_clipboard_feature();

// A new feature needs its push_back here as well as its declaration above: with the declaration
// alone the program still builds, but this table leaves the feature out. Each call makes fresh
// objects.
std::vector<std::unique_ptr<Feature>> make_features() {
  std::vector<std::unique_ptr<Feature>> out;
  // The entries are pushed one by one because a braced initializer list would have to copy its
  // elements, and unique_ptr can only be moved.
  out.push_back(make_paint_feature());
  out.push_back(make_reactivation_feature());
  out.push_back(make_display_control_feature());
  out.push_back(make_audio_output_feature());
  out.push_back(make_session_end_feature());
  out.push_back(make_rdpdr_feature());
  out.push_back(make_clipboard_feature());
  out.push_back(make_pointer_feature());
  out.push_back(make_input_feature());
  out.push_back(make_hostile_clipboard_feature());
  return out;
}

}  // namespace tarnhollow::test_rdp_server
