// Records of the portal integration: sessions, colleagues, contacts, calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One customer-portal session. Texts are empty in a new record.
struct PortalSession {
  std::string sessionid;
  std::string csrftoken;
  std::string logged_in;  // "True" or "False" as the portal sets it
  std::string Cookie;     // "csrftoken=..; logged_in=..; sessionid=.."
  std::string MyAccountID;
  std::string PhoneAccount;
};

// One colleague as the portal's start page embeds it.
struct Mein_Kalmi_Colleague_Structure {
  std::string accountcode;
  std::string image;
  std::string full_name;
  std::string first_name;
  std::string last_name;
  std::string status;
  std::string initial_status;
  std::string custom_away_status;
  int64_t use_custom_away_status = 0;
  int64_t id = 0;
};

struct PhoneNumber_Structure {
  std::string label;
  std::string value;
};

// A colleague (contactType 0) or a phone-book entry (contactType 1) as the UI receives it.
struct Contact_Structure {
  std::string familyName;
  std::string givenName;
  std::string organizationName;
  std::string departmentName;
  std::string imageData;
  int64_t contactType = 0;
  std::string status;
  std::string statusMsg;
  std::vector<PhoneNumber_Structure> phoneNumbers;
};

// One row of the recent-calls page.
struct RecentCallRecord {
  int64_t timestamp = 0;  // date value of datetime, -1 when it does not read
  std::string direction;  // "in", "out" or empty
  std::string datetime;   // "YYYY-MM-DD " + time text
  std::string caller;
  std::string callee;
  std::string duration;  // never filled by the page reader
  std::string state;     // "beantwortet", "nicht beantwortet" or empty
  int64_t count = 0;
};

// One call as the UI receives it.
struct History_Structure {
  std::string datetime;
  std::string direction;
  std::string caller;
  std::string callee;
  int64_t duration = 0;
  std::string state;
  int64_t count = 0;
};
