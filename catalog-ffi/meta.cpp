// Descriptions of the interface, item by item, for a tool that generates bindings: one text
// line "kind<TAB>name<TAB>members" each. Nothing reads them at run time.

extern "C" {

// The explicit `extern` matters: a const at namespace scope is otherwise private to its file in
// C++. The C linkage keeps the symbol name exactly as written, and the attribute keeps the array
// although no code refers to it. This line has no members field.
[[gnu::used]] extern const char META_NAMESPACE_TARNHOLLOW_CATALOG_FFI[] =
    "namespace\ttarnhollow_catalog_ffi";
// Only the method names stand here; their parameters are in the entries of kind "method" named
// CatalogObserver.on_snapshot and CatalogObserver.on_event.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_CALLBACK_INTERFACE_CATALOGOBSERVER[] =
    "callback_interface\tCatalogObserver\ton_snapshot,on_event";
// Members of an object are named owner, dot, name. Parameters are written name:type and separated
// by commas.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_CONSTRUCTOR_CATALOG_NEW[] =
    "constructor\tCatalog.new\tobserver:CatalogObserver,link:Option<string>";
// The exported clone and free functions are not listed, although callers need them to manage the
// reference count.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_INTERFACE_CATALOG[] =
    "interface\tCatalog\tnew,dispatch";
// The text does not say that a dispatch consumes one reference of the handle.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_METHOD_CATALOG_DISPATCH[] =
    "method\tCatalog.dispatch\taction:Action";
// No "->" part means no return value, which agrees with the call into the observer ignoring its
// return slot.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_METHOD_CATALOGOBSERVER_ON_EVENT[] =
    "method\tCatalogObserver.on_event\tevent:ShellEvent";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_METHOD_CATALOGOBSERVER_ON_SNAPSHOT[] =
    "method\tCatalogObserver.on_snapshot\tsnapshot:Snapshot";
// Written like an enum: a variant, then its fields in parentheses.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ERROR_INSTALLERROR[] =
    "error\tInstallError\tFailed(message:string)";
// The return type follows "->" directly after the last parameter, with no comma.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_FUNC_ACCESS_LINK[] =
    "func\taccess_link\tworkspace:string,id:string->Option<string>";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_FUNC_AGENTS_PAGE_URL[] =
    "func\tagents_page_url\tworkspace:string,language:Language->Option<string>";
// With no parameters the members field begins at "->". The C function carries this bool as an
// int8_t, 1 or 0.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_FUNC_APPLY_PENDING_UPDATE[] =
    "func\tapply_pending_update\t->bool";
// "!" introduces the error type. There is no "->", as success would carry no value.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_FUNC_INSTALL_TO_PATH[] =
    "func\tinstall_to_path\t!InstallError";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_FUNC_T[] =
    "func\tt\tlanguage:Language,key:string->string";
// Commas also occur inside angle brackets: splitting the parameters at each comma would give four
// pieces instead of three, cutting Map<string,string> in two.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_FUNC_T_WITH[] =
    "func\tt_with\tlanguage:Language,key:string,params:Map<string,string>->string";
// These names and fields mirror the action-to-message conversions in the executor, so a new action
// needs an entry in both places. No variant has more than one field. The adjacent literals are
// joined with nothing between them, so the comma ending each piece is needed: without the first
// one, SearchChanged(query:string) would run into WorkspaceSelected.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_ACTION[] =
    "enum\tAction\tLoginPressed,CancelLogin,LogoutPressed,RetryPressed,SearchChanged(query:string),"
    "WorkspaceSelected(alias:string),ToggleFavorite(id:string),ViewChanged(view:View),"
    "SectionToggled(key:string),RefreshPressed,AccessClicked(id:string),WarningDismissed,"
    "CredentialUsernameChanged(value:string),CredentialDomainChanged(value:string),"
    "CredentialPasswordChanged(value:string),CredentialSelected(credential_id:Option<string>),"
    "CredentialStoreToggled(store:bool),CredentialCancelled,CredentialSubmitted,"
    "UseOtherCredentialRequested(id:string),LinkOpened(url:string),UpdatePressed,"
    "CheckUpdatePressed,PanelToggled,WorkspaceSwitchOpened,WorkspaceSwitchClosed,"
    "WorkspaceQueryChanged(query:string),DarkModeChanged(dark:bool),PreferencesOpened,"
    "PreferencesClosed,ThemeSelected(theme:Theme),LanguageSelected(language:Language),"
    "RetinaDefaultToggled(enabled:bool),CredentialsOpened,CredentialsClosed,"
    "CredentialsRetryPressed,ChangePasswordOpened(credential_id:string),ChangePasswordClosed,"
    "ChangePasswordChanged(value:string),ChangePasswordConfirmChanged(value:string),"
    "ChangePasswordSubmitted,RemoveCredentialRequested(credential_id:string),"
    "RemoveCredentialCancelled,RemoveCredentialConfirmed,NewKeyOpened(mode:KeyDialogMode),"
    "NewKeyClosed,NewKeyUsernameChanged(value:string),NewKeyPrivateKeyChanged(value:string),"
    "NewKeyPassphraseChanged(value:string),NewKeySubmitted";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_CONNECTIONKIND[] =
    "enum\tConnectionKind\tDesktop,App,Terminal";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_CREDENTIALKIND[] =
    "enum\tCredentialKind\tPassword,Key";
// Both credential records wrap this type in Option, so a credential may have no origin.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_CREDENTIALORIGIN[] =
    "enum\tCredentialOrigin\tImported,Generated";
// NotConfigured is separate from Error because the service can answer successfully and still have
// no credential list to give.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_CREDENTIALSSTATUS[] =
    "enum\tCredentialsStatus\tLoading,Ready,NotConfigured,Error(message:string)";
// Used in both directions: NewKeyOpened brings it in and NewKeyDialog shows it.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_KEYDIALOGMODE[] =
    "enum\tKeyDialogMode\tPaste,Generate";
// System is a choice, not a language to look texts up in; the free functions resolve it to Pt or
// En first.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_LANGUAGE[] =
    "enum\tLanguage\tSystem,Pt,En";
// The executor sends Quit when an update is to be applied and no sessions are open.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_SHELLEVENT[] =
    "enum\tShellEvent\tFocusWorkspaceSearch,Quit";
// Parentheses may hold a nested type, as in LoggingIn(url:Option<string>), so a reader has to
// follow both kinds of bracket.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_STATUS[] =
    "enum\tStatus\tLoggedOut,LoggingIn(url:Option<string>),Loading,Ready,Error(message:string)";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_THEME[] =
    "enum\tTheme\tSystem,Light,Dark";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_ENUM_VIEW[] = "enum\tView\tGrid,List";
// The literal breaks between "icon:" and its type; joined, it reads icon:Option<Icon>.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_ACCESSITEM[] =
    "record\tAccessItem\tid:string,name:string,kind:ConnectionKind,online:bool,favorite:bool,icon:"
    "Option<Icon>";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_CHANGEPASSWORDDIALOG[] =
    "record\tChangePasswordDialog\tcredential_id:string,username:string,domain:string,password:"
    "string,confirm:string,mismatch:bool,submitting:bool";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_CONNECTINGAS[] =
    "record\tConnectingAs\taccess_id:string,identity:string";
// A break can fall inside a name: "store_" and "available" join to store_available, so a text
// search of the source will miss it. Option around Sequence keeps an absent list distinct from an
// empty one.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_CREDENTIALDIALOG[] =
    "record\tCredentialDialog\taccess_id:string,stored:Option<Sequence<StoredCredential>>,store_"
    "available:bool,selected_id:Option<string>,username:string,domain:string,password:string,store:"
    "bool,store_label:string,error:Option<string>,can_submit:bool";
// The only field typed bytes; the other payloads are strings, bools or named types.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_ICON[] =
    "record\tIcon\tdata:bytes,mime:string";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_NEWKEYDIALOG[] =
    "record\tNewKeyDialog\tmode:KeyDialogMode,username:string,private_key:string,passphrase:string,"
    "submitting:bool,result:Option<SavedCredential>";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_PREFERENCES[] =
    "record\tPreferences\ttheme:Theme,language:Language,retina_default:bool,view:View,collapsed_"
    "sections:Sequence<string>";
// These seven fields also open StoredCredential, in the same order, so a change here usually
// concerns both.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_SAVEDCREDENTIAL[] =
    "record\tSavedCredential\tid:string,username:string,domain:string,kind:CredentialKind,origin:"
    "Option<CredentialOrigin>,public_key:Option<string>,fingerprint:Option<string>";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_SECTIONSNAPSHOT[] =
    "record\tSectionSnapshot\tkey:string,title:Option<string>,collapsed:bool,items:Sequence<"
    "AccessItem>";
// The whole window state travels in one record, and each type it names has its own entry here. A
// new field with a new type therefore needs a second entry. Several breaks fall inside names or
// types, such as "new_" and "key_dialog", so edits must keep the joined text free of added spaces.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_SNAPSHOT[] =
    "record\tSnapshot\tstatus:Status,search:string,sections:Sequence<SectionSnapshot>,empty:bool,"
    "current_workspace:Option<WorkspaceItem>,switch_recent:Sequence<WorkspaceItem>,switch_results:"
    "Sequence<WorkspaceItem>,workspace_query:Option<string>,notice:Option<string>,warning:Option<"
    "string>,credential_dialog:Option<CredentialDialog>,connecting_as:Option<ConnectingAs>,update_"
    "notice:Option<UpdateNotice>,panel_open:bool,prefs_open:bool,user:User,initials:string,dark:"
    "bool,preferences:Preferences,language:Language,version:string,credentials_open:bool,"
    "credentials_status:CredentialsStatus,credentials:Sequence<StoredCredential>,change_password_"
    "dialog:Option<ChangePasswordDialog>,remove_credential_confirm:Option<StoredCredential>,new_"
    "key_dialog:Option<NewKeyDialog>";
// SavedCredential's fields followed by three times; only the last use may be absent.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_STOREDCREDENTIAL[] =
    "record\tStoredCredential\tid:string,username:string,domain:string,kind:CredentialKind,origin:"
    "Option<CredentialOrigin>,public_key:Option<string>,fingerprint:Option<string>,created_at:"
    "string,updated_at:string,last_used_at:Option<string>";
// Two separate bools describe the download, so the type itself does not rule out both being true.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_UPDATENOTICE[] =
    "record\tUpdateNotice\tversion:string,mandatory:bool,downloading:bool,downloaded:bool";
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_USER[] =
    "record\tUser\tname:string,email:string";
// The alias is what WorkspaceSelected sends back.
[[gnu::used]] extern const char META_TARNHOLLOW_CATALOG_FFI_RECORD_WORKSPACEITEM[] =
    "record\tWorkspaceItem\talias:string,label:string";

}  // extern "C"
