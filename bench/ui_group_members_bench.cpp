// A group of 2,000 members in its detail sidebar: the view model's full
// rebuild (each name composed and sorted by code point, administrators
// first) beside the plain Qt way (the names as QStrings sorted by
// QString's UTF-16 order); one member's incremental update beside the
// full rebuild it replaces; the sidebar's member rows filled from a
// rebuild; and the sidebar scrolled a page a frame, each frame painted off
// screen and timed with QElapsedTimer, beside a QListView over a plain
// QStringListModel of the same names. The scroll rows report the 99th
// percentile of the frame times ("p99_ms").

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringListModel>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/ui_offscreen.h"
#include "phone/hollin/desktop/app/detailsidebars/GroupDetailSidebarController.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"

namespace {

constexpr size_t memberCount = 2000;

void application() { offscreenApplication("ui_group_members_bench"); }

// Names in several scripts, accents composed and decomposed; one member in
// 40 an administrator; the first one the signed-in user.
std::vector<IMMembers::IMMember> members() {
  static const char *const firsts[] = {"Anna", "E\xcc\x81mile", "Zo\xc3\xab", "\xce\xa9mega", "\xe6\x9d\x8e",
                                       "alpha", "\xc3\x98rjan", "\xce\x96\xcf\x89\xce\xae"};
  std::vector<IMMembers::IMMember> out;
  for (size_t i = 0; i < memberCount; i++) {
    IMMembers::IMMember m;
    m.index = static_cast<int64_t>(i);
    m.name = std::string(firsts[i % 8]) + " " + std::to_string((i * 7919) % memberCount);
    char uid[32];
    snprintf(uid, sizeof uid, "%08zx1122334455667700beef7f", i);
    m.userUid = uid;
    m.flags = GroupDetailSidebarViewModel::memberActive | (i % 40 == 0 ? GroupDetailSidebarViewModel::memberAdmin : 0);
    if (i == 0) m.flags |= DetailSidebarViewModel::memberSelf;
    m.avatar = Avatar::create(0, static_cast<uint32_t>(i * 2654435761u) & 0xffffff, m.name.substr(0, 1),
                              "UID-" + m.userUid);
    m.imPresence = static_cast<uint32_t>(i % 5);
    out.push_back(std::move(m));
  }
  return out;
}

struct Group {
  Group() {
    chat = ChatModel::create("9");
    IMDetail detail;
    detail.type = 1;
    detail.title = "Everyone";
    chat->detail = detail;
    chat->membersModel->members = members();
    vm = std::make_shared<GroupDetailSidebarViewModel>(chat->membersModel, chat);
  }
  void bind(GroupDetailSidebarController &sidebar) {
    sidebar.viewModel = vm;
    sidebar.bindViewModel();
  }
  void rebuild() {
    chat->membersModel->changedIndexes.clear();
    vm->modelChanged(MembersModel::MembersProperties::Members);
  }
  std::shared_ptr<ChatModel> chat;
  std::shared_ptr<GroupDetailSidebarViewModel> vm;
};

void BM_RebuildTwoThousand(benchmark::State &state) {
  application();
  Group group;
  for (auto _ : state) {
    group.rebuild();
    benchmark::DoNotOptimize(group.vm->sortedMembers().data());
  }
  state.SetItemsProcessed(state.iterations() * memberCount);
}
BENCHMARK(BM_RebuildTwoThousand)->Unit(benchmark::kMillisecond);

// The peer: the same names read into QStrings and sorted by QString's own
// order, administrators first.
void BM_PeerQStringSortTwoThousand(benchmark::State &state) {
  const std::vector<IMMembers::IMMember> all = members();
  for (auto _ : state) {
    std::vector<std::pair<bool, QString>> rows;
    rows.reserve(all.size());
    for (const IMMembers::IMMember &m : all)
      rows.emplace_back((m.flags & GroupDetailSidebarViewModel::memberAdmin) != 0, QString::fromStdString(m.name));
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
      if (a.first != b.first) return a.first;
      return a.second < b.second;
    });
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * memberCount);
}
BENCHMARK(BM_PeerQStringSortTwoThousand)->Unit(benchmark::kMillisecond);

// One member at a time gains or loses the administrator's rights.
void BM_IncrementalOneMember(benchmark::State &state) {
  application();
  Group group;
  std::vector<IMMembers::IMMember> &all = group.chat->membersModel->members;
  size_t next = 1;
  for (auto _ : state) {
    all[next].flags ^= GroupDetailSidebarViewModel::memberAdmin;
    group.chat->membersModel->changedIndexes = {static_cast<int64_t>(next)};
    group.vm->modelChanged(MembersModel::MembersProperties::Members);
    next = next % (memberCount - 1) + 1;
  }
}
BENCHMARK(BM_IncrementalOneMember)->Unit(benchmark::kMicrosecond);

// The sidebar bound to the group: a rebuild refills its 2,000 rows.
void BM_SidebarRowsFromRebuild(benchmark::State &state) {
  application();
  Group group;
  GroupDetailSidebarController sidebar;
  group.bind(sidebar);
  sidebar.resize(320, 720);
  sidebar.show();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    group.rebuild();
    QCoreApplication::processEvents();
  }
  state.counters["rows"] = static_cast<double>(sidebar.memberTable()->members().size());
}
BENCHMARK(BM_SidebarRowsFromRebuild)->Unit(benchmark::kMillisecond);

// Shows the view and paints a frame off screen at each page.
void scroll(benchmark::State &state, QWidget &view, QScrollBar *bar) {
  view.resize(320, 720);
  view.show();
  QCoreApplication::processEvents();
  QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
  scrollPages(state, bar, [&] { view.render(&frame); });
  state.counters["pages"] = bar->pageStep() > 0 ? double(bar->maximum()) / bar->pageStep() : 0;
}

void BM_ScrollSidebarMembers(benchmark::State &state) {
  application();
  Group group;
  GroupDetailSidebarController sidebar;
  group.bind(sidebar);
  scroll(state, sidebar, sidebar.scrollView()->verticalScrollBar());
}
BENCHMARK(BM_ScrollSidebarMembers)->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_PeerScrollStringList(benchmark::State &state) {
  application();
  QStringList names;
  for (const IMMembers::IMMember &m : members()) names << QString::fromStdString(m.name);
  QStringListModel rows(names);
  QListView view;
  plainListView(view, rows);
  scroll(state, view, view.verticalScrollBar());
}
BENCHMARK(BM_PeerScrollStringList)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
