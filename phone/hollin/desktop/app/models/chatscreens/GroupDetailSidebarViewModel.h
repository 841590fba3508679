#pragma once
// A group's detail sidebar: besides the common top, the description, the
// privacy, whether the signed-in user is still an active member and may
// administer the group, and the active members in display order
// (administrators first, then by name as Unicode code points of the
// canonical composed form). The group actions it carries out go through
// the sidebar command queue.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/chatscreens/DetailSidebarViewModel.h"

class GroupDetailSidebarViewModel : public DetailSidebarViewModel {
 public:
  static constexpr uint32_t conversationPublic = 1u << 2;
  static constexpr uint32_t memberAdmin = 1u << 1, memberActive = 1u << 2;

  struct Member {
    std::string name;
    int64_t index = 0;
    std::string userUid;
    bool isAdmin = false;
    bool isSelf = false;
    std::shared_ptr<Avatar> avatar;
    std::optional<uint32_t> presence;
    // The name's code points in the canonical composed form.
    std::u32string sortKey;
    static Member from(const IMMembers::IMMember &member);
  };
  // Whether a goes before b.
  static bool memberSortOrder(const Member &a, const Member &b);

  GroupDetailSidebarViewModel(std::shared_ptr<MembersModel> model, std::shared_ptr<ChatModel> chatModel,
                              std::shared_ptr<DetailSidebarCalls> calls = nullptr);

  void modelChanged(MembersModel::MembersProperties property) override;
  void chatModelChanged(ChatModel::ChatProperties property) override;

  void addMember(const std::string &userUid);
  void removeMember(const Member &member);
  void toggleAdmin(const Member &member);
  void setTitleAndDescription(const std::string &title, const std::string &description);
  void leaveGroup();
  void callByUserUid(const std::string &userUid, bool audioOnly);

  bool adminControlsVisible() const { return adminControlsVisible_; }
  const std::string &chatDescription() const { return chatDescription_; }
  bool isPublic() const { return isPublic_; }
  bool isActive() const { return isActive_; }
  const std::vector<Member> &members() const { return members_; }
  const std::vector<Member> &sortedMembers() const { return sortedMembers_; }

 private:
  void setAdminControlsVisible(bool value);
  void setChatDescription(std::string value);
  void setIsPublic(bool value);
  void setIsActive(bool value);
  // The signed-in user's own entry decides activity and rights.
  void takeSelf(uint32_t flags);
  void setMembers(std::vector<Member> members);

  bool adminControlsVisible_ = false;
  std::string chatDescription_;
  bool isPublic_ = false;
  bool isActive_ = false;
  std::vector<Member> members_;
  std::vector<Member> sortedMembers_;
};
