// Fabric views of the loaded instances: the view components their packages added, the views
// mounted by tag under the root view, their layout and scrolling, and wheel input routed
// through them.
#include "platform/fabric.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/standin/access.h"
#include "platform/standin/fabric.h"
#include "platform/standin/thread_owner.h"
#include "platform/testing/fabric.h"
#include "platform/text.h"

namespace plat {

IComponentProps::~IComponentProps() = default;
IReactCompositionViewComponentBuilder::~IReactCompositionViewComponentBuilder() = default;

namespace {

// Raised by GetCurrentPoint when the instance that sent the wheel event has since unloaded.
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
// Scrolled by an unhandled wheel: 48 DIPs for a notch of 120.
constexpr float kScrollPerDelta = 48.0f / 120.0f;

// Names that MountView accepts without a registered builder; these views get no props, initializer
// or visual.
const std::set<std::wstring, std::less<>> kBuiltInComponents = {L"View", L"ScrollView", L"Paragraph", L"Image",
                                                                 L"TextInput"};

// Collects the three delegates a package's provider sets. MountView calls them in the order props
// factory, view initializer, visual handler, and skips any that is unset.
class ComponentBuilder : public IReactViewComponentBuilder, public IReactCompositionViewComponentBuilder {
 public:
  void SetCreateProps(ViewPropsFactory factory) override { propsFactory = std::move(factory); }
  void SetViewComponentViewInitializer(ViewComponentViewInitializer initializer) override {
    viewInitializer = std::move(initializer);
  }
  void SetCreateVisualHandler(CreateVisualDelegate handler) override { createVisual = std::move(handler); }

  ViewPropsFactory propsFactory;
  ViewComponentViewInitializer viewInitializer;
  CreateVisualDelegate createVisual;
};

}  // namespace

// Shared by the tree's views map and every ComponentView handle. A handle can outlive unmounting,
// but RemoveLocked then drops its visual and props.
struct ComponentView::Impl {
  ReactDispatcher ui;  // the thread the view belongs to: every call on it comes from there
  int32_t tag = 0;
  std::wstring component;
  plat::ReactContext context;
  event<const ComponentView&, const LayoutMetricsChangedArgs&> layoutChanged;
  event<const ComponentView&> destroying;
  event<const ComponentView&, const PointerRoutedEventArgs&> wheel;

  // Guarded by the model's mutex.
  plat::LayoutMetrics metrics;
  // 0 means the view sits directly under the root and is listed in the tree's rootChildren.
  int32_t parent = 0;
  std::vector<int32_t> children;  // in mount order, the last on top
  // Never negative: TurnWheel clamps both axes at 0.
  Point scroll;                   // scroll views only
  std::shared_ptr<IComponentProps> props;
  IVisual visual;
};

namespace {

// The views of one loaded instance.
struct ViewTree {
  ReactContext context;
  ReactDispatcher ui;
  // Builders keyed by the names given when the instance loaded; MountView reads them under the
  // model's mutex.
  std::map<std::wstring, std::shared_ptr<ComponentBuilder>, std::less<>> components;
  // Guarded by the model's mutex.
  std::map<int32_t, std::shared_ptr<ComponentView::Impl>> views;
  std::vector<int32_t> rootChildren;
};

// The one mutex guards the list of trees, current, and each view's metrics, parent, children,
// scroll, props and visual. Events are always raised with it released.
struct FabricModel {
  std::mutex mutex;
  std::vector<std::shared_ptr<ViewTree>> trees;  // loaded instances
  // Set to null when that instance unloads, even if older instances are still loaded. Test
  // controls then throw through CurrentTree until another instance loads.
  std::shared_ptr<ViewTree> current;             // the one loaded last, while it is loaded
};

FabricModel& Model() {
  static auto* model = new FabricModel();
  return *model;
}

// The shared pointer keeps the tree alive for the caller even if the instance unloads while the
// caller is using it.
std::shared_ptr<ViewTree> CurrentTree() {
  std::lock_guard lock(Model().mutex);
  if (!Model().current) throw std::logic_error("no React instance is loaded");
  return Model().current;
}

// Runs `work` on the tree's UI thread and hands back its result or its error.
template <typename F>
auto OnUiThread(const ViewTree& tree, F work) -> decltype(work()) {
  // Runs inline on the UI thread, or when there is no dispatcher, because waiting for a post to
  // its own thread would never return. Otherwise the work is posted and the caller blocks; get()
  // rethrows any exception the work threw.
  if (!tree.ui || tree.ui->HasThreadAccess()) return work();
  using Result = decltype(work());
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  tree.ui->Post([done, work] {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        done->set_value();
      } else {
        done->set_value(work());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

// Views and the service that finds them belong to their instance's UI thread.
void CheckUiThread(const ReactDispatcher& ui) {
  // With no dispatcher, calls from any thread are accepted.
  if (ui && !ui->HasThreadAccess()) standin::ThrowWrongThread();
}

std::shared_ptr<ComponentView::Impl> FindLocked(const ViewTree& tree, int32_t tag) {
  auto it = tree.views.find(tag);
  return it == tree.views.end() ? nullptr : it->second;
}

// Where the view's top-left corner is in the root view: inside a scroll view, children move
// with its content.
Point RootOriginLocked(const ViewTree& tree, const ComponentView::Impl& view) {
  // For example, a frame at (10,20) inside a scroll view placed at (100,0) and scrolled to (0,30)
  // has its origin at (110,-10).
  Point origin{view.metrics.Frame.X, view.metrics.Frame.Y};
  for (auto parent = FindLocked(tree, view.parent); parent; parent = FindLocked(tree, parent->parent)) {
    origin.X += parent->metrics.Frame.X - parent->scroll.X;
    origin.Y += parent->metrics.Frame.Y - parent->scroll.Y;
  }
  return origin;
}

// The innermost view under the point among `tags` (the last mounted on top), or 0.
int32_t HitTestLocked(const ViewTree& tree, const std::vector<int32_t>& tags, Point point) {
  // Searching in reverse makes the last-mounted sibling win. A child is tried only when the point
  // lies inside its parent's frame, so a child drawn outside its parent cannot be hit.
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    auto view = FindLocked(tree, *it);
    if (!view) continue;
    Point origin = RootOriginLocked(tree, *view);
    const Rect& frame = view->metrics.Frame;
    if (point.X < origin.X || point.Y < origin.Y || point.X >= origin.X + frame.Width ||
        point.Y >= origin.Y + frame.Height)
      continue;
    int32_t inner = HitTestLocked(tree, view->children, point);
    return inner ? inner : view->tag;
  }
  return 0;
}

// The view and everything inside it, innermost first.
void CollectSubtreeLocked(const ViewTree& tree, int32_t tag, std::vector<std::shared_ptr<ComponentView::Impl>>& out) {
  // Post-order: children come before their parent, so Destroying reaches the innermost views first
  // and RemoveLocked can still find each parent.
  auto view = FindLocked(tree, tag);
  if (!view) return;
  for (int32_t child : view->children) CollectSubtreeLocked(tree, child, out);
  out.push_back(view);
}

// Takes the views out of the tree and lets go of their visuals; Destroying is raised after.
void RemoveLocked(ViewTree& tree, const std::vector<std::shared_ptr<ComponentView::Impl>>& views) {
  for (auto& view : views) {
    tree.views.erase(view->tag);
    // Children go first, so the parent is still in the tree here.
    auto parent = FindLocked(tree, view->parent);
    // A view whose parent has already left the tree takes its tag out of rootChildren instead.
    std::erase(parent ? parent->children : tree.rootChildren, view->tag);
    view->visual = IVisual();
    view->props.reset();
  }
}

// The 32-bit FNV-1a hash of the name's bytes, passed to SetProp as the prop's id next to its name.
uint32_t PropHash(std::string_view name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  return hash;
}

// Each event gets a new ComponentView handle over the same Impl as its sender.
void RaiseLayout(const std::shared_ptr<ComponentView::Impl>& view, const LayoutMetrics& old, const LayoutMetrics& now) {
  view->layoutChanged(detail::StandinAccess::Make<ComponentView>(view),
                      detail::StandinAccess::Make<LayoutMetricsChangedArgs>(old, now));
}

}  // namespace

// ---- pointer events ----

struct PointerRoutedEventArgs::State {
  // Held weakly, so an args object kept by a handler does not keep an unloaded instance's tree
  // alive.
  std::weak_ptr<ViewTree> tree;
  Point position;  // in the root view
  int32_t delta = 0;
  bool horizontal = false;
  PointerDeviceType device = PointerDeviceType::Mouse;
  VirtualKeyModifiers modifiers = VirtualKeyModifiers::None;
  std::atomic<bool> handled{false};
};

// For example, a pointer at (50,40) over a view whose root origin is (30,10) gives (20,30). An
// unknown tag raises E_INVALIDARG.
PointerPoint PointerRoutedEventArgs::GetCurrentPoint(int32_t tag) const {
  auto tree = state_->tree.lock();
  if (!tree) throw hresult_error(RO_E_CLOSED, L"The object has been closed.");
  std::lock_guard lock(Model().mutex);
  auto view = FindLocked(*tree, tag);
  if (!view) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  Point origin = RootOriginLocked(*tree, *view);
  return detail::StandinAccess::Make<PointerPoint>(
      Point{state_->position.X - origin.X, state_->position.Y - origin.Y},
      detail::StandinAccess::Make<PointerPointProperties>(state_->delta, state_->horizontal));
}

VirtualKeyModifiers PointerRoutedEventArgs::KeyModifiers() const { return state_->modifiers; }
Pointer PointerRoutedEventArgs::Pointer() const { return detail::StandinAccess::Make<plat::Pointer>(state_->device); }
bool PointerRoutedEventArgs::Handled() const { return state_->handled; }
void PointerRoutedEventArgs::Handled(bool value) const { state_->handled = value; }

// ---- views ----

int32_t ComponentView::Tag() const {
  CheckUiThread(impl_->ui);
  return impl_->tag;
}
ReactContext ComponentView::ReactContext() const {
  CheckUiThread(impl_->ui);
  return impl_->context;
}
LayoutMetrics ComponentView::LayoutMetrics() const {
  CheckUiThread(impl_->ui);
  std::lock_guard lock(Model().mutex);
  return impl_->metrics;
}

event_token ComponentView::LayoutMetricsChanged(
    std::function<void(const ComponentView&, const LayoutMetricsChangedArgs&)> handler) const {
  CheckUiThread(impl_->ui);
  return impl_->layoutChanged.add(std::move(handler));
}
void ComponentView::LayoutMetricsChanged(event_token token) const {
  CheckUiThread(impl_->ui);
  impl_->layoutChanged.remove(token);
}
event_token ComponentView::Destroying(std::function<void(const ComponentView&)> handler) const {
  CheckUiThread(impl_->ui);
  return impl_->destroying.add(std::move(handler));
}
void ComponentView::Destroying(event_token token) const {
  CheckUiThread(impl_->ui);
  impl_->destroying.remove(token);
}
event_token ComponentView::PointerWheelChanged(
    std::function<void(const ComponentView&, const PointerRoutedEventArgs&)> handler) const {
  CheckUiThread(impl_->ui);
  return impl_->wheel.add(std::move(handler));
}
void ComponentView::PointerWheelChanged(event_token token) const {
  CheckUiThread(impl_->ui);
  impl_->wheel.remove(token);
}

// Takes the first loaded tree with the same context and throws off its UI thread. A tag outside
// the int32 range, or no matching context, gives an empty ComponentView; an unknown tag wraps no
// view.
ComponentView CompositionUIService::ComponentFromReactTag(const ReactContext& context, int64_t reactTag) {
  std::lock_guard lock(Model().mutex);
  for (auto& tree : Model().trees) {
    if (!(tree->context == context)) continue;
    CheckUiThread(tree->ui);
    if (reactTag < INT32_MIN || reactTag > INT32_MAX) return ComponentView();
    return detail::StandinAccess::Make<ComponentView>(FindLocked(*tree, static_cast<int32_t>(reactTag)));
  }
  return ComponentView();
}

// ---- the instance's side ----

void standin::ViewComponentsLoaded(const ReactContext& context,
                                   const std::vector<std::pair<std::wstring, ReactViewComponentProvider>>& components) {
  // Providers run on the calling thread before the tree is published. A null provider leaves a
  // builder with no delegates.
  auto tree = std::make_shared<ViewTree>();
  tree->context = context;
  tree->ui = context.UIDispatcher();
  for (auto& [name, provider] : components) {
    auto builder = std::make_shared<ComponentBuilder>();
    if (provider) provider(*builder);
    tree->components[name] = builder;
  }
  // The newest instance becomes current; older ones stay in trees, where ComponentFromReactTag can
  // still find them.
  std::lock_guard lock(Model().mutex);
  Model().trees.push_back(tree);
  Model().current = tree;
}

// The tree leaves the model first, so no new lookup finds it. With a dispatcher, its views are
// destroyed later on the UI thread and this call returns before that; without one, they are
// destroyed inline.
void standin::ViewsUnloading(const ReactContext& context) {
  std::shared_ptr<ViewTree> tree;
  {
    std::lock_guard lock(Model().mutex);
    auto& trees = Model().trees;
    auto it = std::find_if(trees.begin(), trees.end(), [&](const auto& t) { return t->context == context; });
    if (it == trees.end()) return;
    tree = *it;
    trees.erase(it);
    if (Model().current == tree) Model().current = nullptr;
  }
  // Removes every view from the tree under the lock, then raises Destroying, innermost first, with
  // the lock released so handlers can call back into the model.
  auto destroyAll = [tree] {
    std::vector<std::shared_ptr<ComponentView::Impl>> views;
    {
      std::lock_guard lock(Model().mutex);
      for (int32_t tag : std::vector<int32_t>(tree->rootChildren)) CollectSubtreeLocked(*tree, tag, views);
      RemoveLocked(*tree, views);
    }
    for (auto& view : views) view->destroying(detail::StandinAccess::Make<ComponentView>(view));
  };
  if (tree->ui) tree->ui->Post(destroyAll);
  else destroyAll();
}

// ---- test controls ----

namespace testing {

// Checks the spec before running the component's delegates. The lock is released while they run,
// so the tag is checked again before the view is inserted.
ComponentView MountView(const ViewSpec& spec) {
  auto tree = CurrentTree();
  return OnUiThread(*tree, [tree, spec] {
    std::shared_ptr<ComponentBuilder> builder;
    {
      std::lock_guard lock(Model().mutex);
      // The rules: the tag is 1 or more and not in use, the parent is 0 or an existing view, and
      // the component is either registered or built in.
      if (spec.tag < 1) throw std::invalid_argument("a view's tag is 1 or more");
      if (tree->views.count(spec.tag)) throw std::invalid_argument("tag " + std::to_string(spec.tag) + " is in use");
      if (spec.parentTag != 0 && !tree->views.count(spec.parentTag))
        throw std::invalid_argument("no view has the parent tag " + std::to_string(spec.parentTag));
      if (auto it = tree->components.find(spec.component); it != tree->components.end()) builder = it->second;
      else if (!kBuiltInComponents.count(spec.component))
        throw std::invalid_argument("no component is named " + to_string(spec.component));
    }

    auto impl = std::make_shared<ComponentView::Impl>();
    impl->ui = tree->ui;
    impl->tag = spec.tag;
    impl->component = spec.component;
    impl->context = tree->context;
    impl->parent = spec.parentTag;
    auto view = detail::StandinAccess::Make<ComponentView>(impl);
    // The factory gets all the spec's props, and each prop is then also set one by one. If the
    // factory returns null, the view has no props.
    if (builder && builder->propsFactory) {
      auto props = builder->propsFactory(ViewProps(spec.props), nullptr);
      if (props)
        for (auto& [name, value] : spec.props) props->SetProp(PropHash(name), to_hstring(name), value);
      impl->props = std::move(props);
    }
    if (builder && builder->viewInitializer) builder->viewInitializer(view);
    IVisual visual;
    if (builder && builder->createVisual) visual = builder->createVisual(view);

    // The Impl is new, so old holds default metrics, and mounting always raises one
    // LayoutMetricsChanged.
    LayoutMetrics old, now{spec.frame, spec.pointScaleFactor};
    {
      std::lock_guard lock(Model().mutex);
      if (tree->views.count(spec.tag)) throw std::invalid_argument("tag " + std::to_string(spec.tag) + " is in use");
      impl->visual = visual;
      old = impl->metrics;
      impl->metrics = now;
      tree->views[spec.tag] = impl;
      auto parent = FindLocked(*tree, spec.parentTag);
      (parent ? parent->children : tree->rootChildren).push_back(spec.tag);
    }
    // Raised once the view is in the tree and the lock is released, so handlers added by the view
    // initializer see it mounted.
    RaiseLayout(impl, old, now);
    return view;
  });
}

// An unknown tag throws invalid_argument; metrics equal to the current ones raise nothing.
void SetViewLayout(int32_t tag, Rect frame, float pointScaleFactor) {
  auto tree = CurrentTree();
  OnUiThread(*tree, [tree, tag, frame, pointScaleFactor] {
    std::shared_ptr<ComponentView::Impl> view;
    LayoutMetrics old, now{frame, pointScaleFactor};
    {
      std::lock_guard lock(Model().mutex);
      view = FindLocked(*tree, tag);
      if (!view) throw std::invalid_argument("no view has the tag " + std::to_string(tag));
      old = view->metrics;
      view->metrics = now;
    }
    if (!(old == now)) RaiseLayout(view, old, now);
  });
}

// Removes the whole subtree before raising any Destroying, innermost first.
void UnmountView(int32_t tag) {
  auto tree = CurrentTree();
  OnUiThread(*tree, [tree, tag] {
    std::vector<std::shared_ptr<ComponentView::Impl>> views;
    {
      std::lock_guard lock(Model().mutex);
      if (!FindLocked(*tree, tag)) throw std::invalid_argument("no view has the tag " + std::to_string(tag));
      CollectSubtreeLocked(*tree, tag, views);
      RemoveLocked(*tree, views);
    }
    for (auto& view : views) view->destroying(detail::StandinAccess::Make<ComponentView>(view));
  });
}

// Read under the lock on the calling thread, without going to the UI thread; an unknown tag gives
// an empty visual.
IVisual ViewVisual(int32_t tag) {
  auto tree = CurrentTree();
  std::lock_guard lock(Model().mutex);
  auto view = FindLocked(*tree, tag);
  return view ? view->visual : IVisual();
}

// The route is the innermost view under the point and its ancestors. Each gets the wheel event
// until one marks it handled. If none does, the nearest ScrollView on the route scrolls.
WheelOutcome TurnWheel(const WheelInput& input) {
  auto tree = CurrentTree();
  return OnUiThread(*tree, [tree, input] {
    WheelOutcome outcome;
    std::vector<std::shared_ptr<ComponentView::Impl>> route;  // innermost first
    {
      std::lock_guard lock(Model().mutex);
      outcome.targetTag = HitTestLocked(*tree, tree->rootChildren, input.position);
      for (auto view = FindLocked(*tree, outcome.targetTag); view; view = FindLocked(*tree, view->parent))
        route.push_back(view);
    }
    auto state = std::make_shared<PointerRoutedEventArgs::State>();
    state->tree = tree;
    state->position = input.position;
    state->delta = input.delta;
    state->horizontal = input.horizontal;
    state->device = input.device;
    state->modifiers = input.modifiers;
    auto args = detail::StandinAccess::Make<PointerRoutedEventArgs>(state);
    for (auto& view : route) {
      view->wheel(detail::StandinAccess::Make<ComponentView>(view), args);
      if (args.Handled()) break;
    }
    outcome.handled = args.Handled();
    if (outcome.handled) return outcome;
    std::lock_guard lock(Model().mutex);
    for (auto& view : route) {
      // Skips a view that a wheel handler unmounted while the event was being raised.
      if (view->component != L"ScrollView" || !tree->views.count(view->tag)) continue;
      // A notch of 120 moves 48 DIPs. A positive delta lowers Y (100 becomes 52) but raises X.
      // Both are clamped at 0, so Y at 20 goes to 0.
      float by = static_cast<float>(input.delta) * kScrollPerDelta;
      if (input.horizontal) view->scroll.X = std::max(0.0f, view->scroll.X + by);
      else view->scroll.Y = std::max(0.0f, view->scroll.Y - by);
      outcome.scrolledTag = view->tag;
      break;
    }
    return outcome;
  });
}

// An unknown tag gives (0,0); like ViewVisual, this reads on the calling thread.
Point ScrollOffset(int32_t tag) {
  auto tree = CurrentTree();
  std::lock_guard lock(Model().mutex);
  auto view = FindLocked(*tree, tag);
  return view ? view->scroll : Point{};
}

}  // namespace testing

}  // namespace plat
