// The scaler program's units include each other without a circle: a unit is
// a header and its source (trv_x.h and trv_x.cpp), and it depends on every
// unit whose header one of its two files includes. The panels sit above the
// helpers they use and below the main window, which can change without
// touching them. Each function of the program is declared in one header.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = QV_SOURCE_DIR;

using Graph = std::map<std::string, std::set<std::string>>;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsSource(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".cpp"; }

// The unit graph of one folder (given from the tree's root, e.g.
// "scaler/program"), its subfolders included. Includes are written from the
// root ("scaler/program/trv_glob.h") or beside the including file.
Graph UnitGraph(const std::string& root, const std::string& folder) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / folder))
    if (e.is_regular_file() && IsSource(e.path()))
      files.insert(fs::relative(e.path(), root).generic_string());
  auto unit = [](const std::string& f) { return f.substr(0, f.rfind('.')); };
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  Graph g;
  for (const std::string& f : files) {
    const std::string u = unit(f);
    g[u];
    std::istringstream in(ReadAll(fs::path(root) / f));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string beside =
          (fs::path(f).parent_path() / m[1].str()).lexically_normal().generic_string();
      for (const std::string& target : {m[1].str(), beside})
        if (files.count(target)) {
          if (unit(target) != u) g[u].insert(unit(target));
          break;
        }
    }
  }
  return g;
}

// The units of one circle of the graph, in include order, or nothing.
std::vector<std::string> FindCycle(const Graph& g) {
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::vector<std::string> cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& u) {
    state[u] = 1;
    path.push_back(u);
    const auto it = g.find(u);
    if (it != g.end())
      for (const std::string& v : it->second) {
        if (state[v] == 1) {
          cycle.assign(std::find(path.begin(), path.end(), v), path.end());
          cycle.push_back(v);
          return true;
        }
        if (state[v] == 0 && visit(v)) return true;
      }
    path.pop_back();
    state[u] = 2;
    return false;
  };
  for (const auto& [u, deps] : g)
    if (state[u] == 0 && visit(u)) return cycle;
  return {};
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " -> ") + x;
  return s;
}

TEST(TrvIncludeGraph, FindsACircleThroughAHeaderOrASource) {
  const qv_test::TempDir tmp("trv_include_graph");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "p");
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / "p" / name) << text; };
  // a.cpp includes b.h, b.cpp includes c.h: a line, no circle.
  write("a.h", "#pragma once\n");
  write("a.cpp", "#include \"p/a.h\"\n#include \"p/b.h\"\n");
  write("b.h", "#pragma once\n");
  write("b.cpp", "#include \"b.h\"\n#include \"p/c.h\"\n");
  write("c.h", "#pragma once\n");
  EXPECT_EQ(Joined(FindCycle(UnitGraph(dir.string(), "p"))), "");
  // c's source includes a's header: the circle closes through the sources.
  write("c.cpp", "#include \"p/c.h\"\n  #  include \"a.h\"\n");
  EXPECT_EQ(Joined(FindCycle(UnitGraph(dir.string(), "p"))), "p/a -> p/b -> p/c -> p/a");
  // A unit including its own header is no circle.
  write("c.cpp", "#include \"p/c.h\"\n");
  write("a.h", "#pragma once\n#include \"p/a.h\"\n");
  EXPECT_EQ(Joined(FindCycle(UnitGraph(dir.string(), "p"))), "");
}

TEST(TrvIncludeGraph, ScalerProgramUnitsFormNoCircle) {
  const Graph g = UnitGraph(kSource, "scaler/program");
  ASSERT_GT(g.size(), 20u);
  EXPECT_EQ(Joined(FindCycle(g)), "");
}

// The functions the program's headers declare (a name followed by its
// parameters and ended with ';' on one line, outside a record).
std::map<std::string, std::set<std::string>> DeclaredFunctions(const std::string& folder) {
  std::map<std::string, std::set<std::string>> where;
  const std::regex decl(
      R"re(^[A-Za-z_][\w:<>,\s\*&]*[\s\*&]([A-Za-z_]\w*)\(.*\)\s*(const\s*)?;\s*(//.*)?$)re");
  for (const auto& e : fs::directory_iterator(fs::path(kSource) / folder)) {
    if (e.path().extension() != ".h") continue;
    std::istringstream in(ReadAll(e.path()));
    int depth = 0;  // braces open beyond the namespace's
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (depth == 0 && line.rfind("namespace", 0) != 0 && std::regex_search(line, m, decl))
        where[m[1].str()].insert(e.path().filename().string());
      if (line.rfind("namespace", 0) == 0) continue;
      depth += static_cast<int>(std::count(line.begin(), line.end(), '{'));
      depth -= static_cast<int>(std::count(line.begin(), line.end(), '}'));
      if (line.rfind("}  // namespace", 0) == 0) depth = 0;
    }
  }
  return where;
}

TEST(TrvIncludeGraph, EachFunctionOfTheProgramIsDeclaredInOneHeader) {
  const auto where = DeclaredFunctions("scaler/program");
  ASSERT_TRUE(where.count("trv_uir_path"));
  for (const auto& [name, headers] : where) {
    std::string list;
    for (const std::string& h : headers) list += " " + h;
    EXPECT_EQ(headers.size(), 1u) << name << " is declared in" << list;
  }
}

}  // namespace
