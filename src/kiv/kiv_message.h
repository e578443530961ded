// Announcements to the users of a database, as the administration tools
// make them before they lock it: `kiv message -d ?DBNAME TEXT` leaves the
// text in the home, var/announcements/DBNAME (which only the home's
// administrator may write), and every later command of a session of that
// database on this host shows it once on standard error, as
// "Message: TEXT".
//
// A session knows its database from its start: `kiv start` notes the
// database's name beside the session's address file, in
// $HOME/.kiv/db.<address>, with the time from which announcements are new to
// it.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs the command on the words after "message"; the exit code: 0 once the
// announcement is in place, 1 after a message on standard error.
int kiv_message(const std::vector<std::string>& words);

// The name a database goes by in announcements: "?NAME" gives NAME, a path
// its last component ("/srv/proj1" and "/srv/proj1/db" give "proj1");
// nullopt when nothing is left.
std::optional<std::string> kiv_database_name(const std::string& database);

// Notes that the session at addr works on the database (as given to start).
void kiv_note_session(const std::string& addr, const std::string& database);
// Shows the announcement for the session's database that it has not shown
// yet; quietly nothing when there is no note or no announcement.
void kiv_show_announcements(const std::string& addr);
// Removes the session's note.
void kiv_forget_session(const std::string& addr);
