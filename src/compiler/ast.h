// The syntax tree of one Taqen module.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/types.h"

struct Expr;
struct Stmt;
using ExprP = std::unique_ptr<Expr>;
using StmtP = std::unique_ptr<Stmt>;

enum class EK {
    Int,
    Float,
    Str,
    Bool,
    Name,
    Call,
    Remote,
    Method,
    Index,
    Member,
    Unary,
    Binary,
    Cast,
    Composite
};

struct Expr {
    EK kind;
    SrcPos pos;
    long long ival = 0;
    double fval = 0;
    std::string text;  // string literal, name, method or member name, operator
    ExprP a, b;        // operands; a is the receiver, base or target
    std::vector<ExprP> args;
    TypeRef type;  // the target type of a cast
};

enum class SK {
    Decl,
    If,
    While,
    DoWhile,
    For,
    Break,
    Continue,
    Return,
    Block,
    Assign,
    IncDec,
    Expr
};

struct Stmt {
    SK kind;
    SrcPos pos;
    std::string name;               // declared variable; assignment operator; "++" or "--"
    TypeRef type;                   // declared type
    ExprP e, lhs;                   // initialiser, condition, returned value, right side
    StmtP init, step, body, other;  // for-loop parts, bodies, else branch
    std::vector<StmtP> list;        // block
};

struct Param {
    std::string name;
    TypeRef type;
    bool by_ref = false;
    SrcPos pos;
};

enum class DK { Global, Const, Func, ExternFunc, ExternData, CFunc, Remote };

struct Decl {
    DK kind;
    SrcPos pos;
    std::string name;
    bool is_public = false;
    TypeRef type;  // data type or function result
    std::vector<Param> params;
    ExprP init;          // data initialiser, constant value
    std::string target;  // "module:name" of extern, C and remote functions
    StmtP body;          // function body
};

struct NamedType {
    std::string name;
    TypeRef type;
};

struct Module {
    std::string name;  // empty for attribute sources
    SrcPos pos;
    std::vector<std::unique_ptr<Decl>> decls;
    std::vector<NamedType> types;  // type and enum definitions, in order
};
