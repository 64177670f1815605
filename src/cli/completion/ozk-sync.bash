# bash completion for ozk-sync: commands, options, directories after -C/--repo, the sync
# states after --state, and for sync and pull the branches of origin (or, without them, the
# local ones) in the working copy given.

_ozk_sync_branches() {
  local repo=$1 refs
  refs=$(git -C "$repo" for-each-ref --format='%(refname:strip=3)' refs/remotes/origin 2>/dev/null |
    grep -vx HEAD)
  if [[ -z $refs ]]; then
    refs=$(git -C "$repo" for-each-ref --format='%(refname:strip=2)' refs/heads 2>/dev/null)
  fi
  printf '%s\n' "$refs"
}

_ozk_sync() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command= repo=. branch_given= i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -C | --repo)
        ((i + 1 < COMP_CWORD)) && repo=${COMP_WORDS[i + 1]}
        ((i++))
        ;;
      --timeout | --state | -m | --message) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=$word
        else
          branch_given=1
        fi
        ;;
    esac
  done
  # A leading ~ as the shell would expand it.
  repo=${repo/#\~/$HOME}

  local words=
  case $prev in
    -C | --repo)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
    --timeout | -m | --message) COMPREPLY=() && return 0 ;;
    --state)
      mapfile -t COMPREPLY < <(compgen -W 'enabled declined remind-later unset failing' -- "$cur")
      return 0
      ;;
  esac
  case $command in
    '') words='sync pull status recover reset --help --version' ;;
    sync | pull)
      if [[ $cur == -* || -n $branch_given ]]; then
        words='-C --repo --if-due --timeout -q --quiet -v --verbose --help'
        [[ $command == sync ]] && words+=' -m --message'
        [[ $command == pull ]] && words+=' --onto-current'
      else
        words=$(_ozk_sync_branches "$repo")
      fi
      ;;
    status) words='--json -C --repo --help' ;;
    recover) words='-C --repo -q --quiet --help' ;;
    reset) words='--state -C --repo --help' ;;
    *) words= ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}

complete -F _ozk_sync ozk-sync
