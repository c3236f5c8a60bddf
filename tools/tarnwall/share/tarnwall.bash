# bash completion for tarnwall: subcommands, their options, and the values some options take.
_tarnwall() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local key="--passphrase-fd --key-file --key-hex-file --key-hex-fd --key-hex"
  local common="--as -q --quiet --help"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "create info check export import read write note erase rekey benchmark serve --help --version" -- "$cur"))
    return
  fi
  case $prev in
    --layout) COMPREPLY=($(compgen -W "auto disk removable floppy" -- "$cur")); return ;;
    --key-bits) COMPREPLY=($(compgen -W "128 256" -- "$cur")); return ;;
    --as) COMPREPLY=($(compgen -W "fixed removable floppy" -- "$cur")); return ;;
    --passphrase-fd | --key-hex-fd | --key-hex | --new-passphrase-fd | --new-key-hex-fd | --new-key-hex | --lba | --count | --size)
      return ;;
    --port | --address) return ;;
    --key-file | --key-hex-file | --new-key-file | --new-key-hex-file | --journal | -o | --output | -i | --input | --file | --socket)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  local options=""
  case ${COMP_WORDS[1]} in
    create) options="--layout --key-bits --size -y --batch $key -q --quiet --help" ;;
    info) options="--unlock -v --verbose --json $key $common" ;;
    check) options="--json $key $common" ;;
    export) options="--no-progress -f --force $key $common" ;;
    import) options="--no-progress $key $common" ;;
    read) options="--lba --count -o --output -f --force $key $common" ;;
    write) options="--lba -i --input $key $common" ;;
    erase) options="--wipe --force -y --batch $key $common" ;;
    rekey) options="--new-passphrase-fd --new-key-file --new-key-hex-file --new-key-hex-fd --new-key-hex --key-bits --journal --no-progress -y --batch $key $common" ;;
    note)
      if ((COMP_CWORD == 2)); then
        COMPREPLY=($(compgen -W "get set --help" -- "$cur"))
        return
      fi
      options="--file $common" ;;
    benchmark) options="--help" ;;
    serve) options="-r --readonly --socket --port --address --passphrase-fd --key-file --key-hex $common" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _tarnwall tarnwall
