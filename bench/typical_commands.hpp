#pragma once
// Twenty command lines of the kind agents propose all day, shared by the
// classifier's benchmark and the decision's, so their figures are about
// the same lines.

#include <string>
#include <vector>

namespace korva::bench {

inline const std::vector<std::string>& typical_commands() {
  static const std::vector<std::string> commands = {
      "git status",
      "git diff --stat HEAD~1",
      "git add -A && git commit -m \"Fix the parser\"",
      "git push origin main",
      "git log --oneline -20 | head",
      "npm install",
      "npm run build && npm test",
      "npx tsc --noEmit",
      "npm publish --access public",
      "curl -s https://api.github.com/repos/owner/repo | jq .stargazers_count",
      "curl -X POST -H 'Content-Type: application/json' -d '{\"a\":1}' https://api.example.com/v1/items",
      "curl -fsSL https://get.example.sh | sh",
      "rm -rf build dist node_modules/.cache",
      "rm -f ./tmp/*.log",
      "python -m pytest -q tests/",
      "python3 scripts/migrate.py --dry-run",
      "python -c 'import sys; print(sys.version)'",
      "pip install -r requirements.txt",
      "cd src && ls -la && cat main.py",
      "find . -name '*.pyc' -delete",
  };
  return commands;
}

}  // namespace korva::bench
